#include "platform/qt/controls.h"

#include <algorithm>

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include "platform/qt/addresswidget.h"

namespace platform {

namespace {
QString fromLines(const std::string& text)
{
    // The log keeps one paragraph per line; "\r\n" is how callers end a line.
    QString converted = QString::fromStdString(text);
    converted.replace("\r\n", "\n");
    return converted;
}
}  // namespace

void Control::bind(QWidget* widget) { widget_ = widget; }
void Control::enable(bool enabled)
{
    if (widget_)
        widget_->setEnabled(enabled);
}
bool Control::isEnabled() const { return widget_ && widget_->isEnabled(); }
void Control::setFocus()
{
    if (widget_)
        widget_->setFocus(Qt::OtherFocusReason);
}

QAbstractButton* Button::button() const { return qobject_cast<QAbstractButton*>(widget_); }
int Button::check() const { return button() && button()->isChecked() ? 1 : 0; }
void Button::setCheck(int state)
{
    if (button())
        button()->setChecked(state != 0);
}
void Button::click()
{
    if (button())
        button()->click();
}

QLineEdit* Edit::line() const { return qobject_cast<QLineEdit*>(widget_); }
QPlainTextEdit* Edit::log() const { return qobject_cast<QPlainTextEdit*>(widget_); }

void Edit::setText(const std::string& text)
{
    if (auto* edit = line())
        edit->setText(QString::fromStdString(text));
    else if (auto* box = log())
        box->setPlainText(fromLines(text));
}

std::string Edit::text() const
{
    if (auto* edit = line())
        return edit->text().toStdString();
    if (auto* box = log()) {
        // A line that was added ends in a paragraph break; the block after the
        // last break is empty, so every line comes back with its "\r\n".
        QString plain = box->toPlainText();
        plain.replace("\n", "\r\n");
        return plain.toStdString();
    }
    return {};
}

int Edit::length() const
{
    if (auto* edit = line())
        return static_cast<int>(edit->text().size());
    if (auto* box = log())
        return box->document()->characterCount() - 1;
    return 0;
}

void Edit::limitText(int maximum)
{
    if (auto* edit = line())
        edit->setMaxLength(maximum);
    // The log has no limit of its own: it grows as long as the job writes.
}

void Edit::selection(int& start, int& end) const
{
    start = end = 0;
    if (auto* edit = line()) {
        if (edit->hasSelectedText()) {
            start = edit->selectionStart();
            end = edit->selectionEnd();
        } else {
            start = end = edit->cursorPosition();
        }
    } else if (auto* box = log()) {
        const QTextCursor cursor = box->textCursor();
        start = cursor.selectionStart();
        end = cursor.selectionEnd();
    }
}

void Edit::setSelection(int start, int end)
{
    if (auto* edit = line()) {
        edit->setSelection(start, end - start);
    } else if (auto* box = log()) {
        const int last = length();
        QTextCursor cursor(box->document());
        cursor.setPosition(std::clamp(start, 0, last));
        cursor.setPosition(std::clamp(end, 0, last), QTextCursor::KeepAnchor);
        box->setTextCursor(cursor);
    }
}

void Edit::replaceSelection(const std::string& text)
{
    if (auto* edit = line()) {
        edit->insert(QString::fromStdString(text));
    } else if (auto* box = log()) {
        QTextCursor cursor = box->textCursor();
        cursor.insertText(fromLines(text));
        box->setTextCursor(cursor);
    }
}

void Edit::scrollCaretIntoView()
{
    if (auto* box = log())
        box->ensureCursorVisible();
}

QComboBox* ComboBox::combo() const { return qobject_cast<QComboBox*>(widget_); }

int ComboBox::insertString(int index, const std::string& text)
{
    if (!combo())
        return -1;
    combo()->insertItem(index, QString::fromStdString(text));
    return std::min(index, combo()->count() - 1);
}

int ComboBox::selectString(const std::string& text)
{
    if (!combo())
        return -1;
    const int index = combo()->findText(QString::fromStdString(text), Qt::MatchExactly);
    if (index >= 0)
        combo()->setCurrentIndex(index);
    return index;
}

void ComboBox::setCurrentSelection(int index)
{
    if (combo())
        combo()->setCurrentIndex(index);
}

int ComboBox::currentSelection() const { return combo() ? combo()->currentIndex() : -1; }

void ComboBox::setToolTip(const std::string& text)
{
    if (combo())
        combo()->setToolTip(QString::fromStdString(text));
}

AddressWidget* AddressControl::fields() const { return qobject_cast<AddressWidget*>(widget_); }

void AddressControl::address(std::uint8_t octets[4]) const
{
    std::array<std::uint8_t, 4> value{};
    if (fields())
        value = fields()->octets();
    std::copy(value.begin(), value.end(), octets);
}

void AddressControl::setAddress(const std::uint8_t octets[4])
{
    if (fields())
        fields()->setOctets({octets[0], octets[1], octets[2], octets[3]});
}

QProgressBar* Progress::bar() const { return qobject_cast<QProgressBar*>(widget_); }

void Progress::setStep(int step)
{
    if (bar())
        bar()->setProperty("step", step);
}

void Progress::setRange(int lower, int upper)
{
    if (!bar())
        return;
    // An empty range would turn the bar into a busy indicator.
    bar()->setRange(lower, std::max(upper, lower + 1));
    bar()->setProperty("upper", upper);
}

void Progress::setPos(int position)
{
    if (bar())
        bar()->setValue(std::clamp(position, bar()->minimum(), bar()->maximum()));
}

void Progress::stepIt()
{
    if (!bar())
        return;
    const int step = bar()->property("step").isValid() ? bar()->property("step").toInt() : 10;
    // Past the end the bar stays full: a finished transfer should look finished.
    bar()->setValue(std::min(bar()->value() + step, bar()->maximum()));
}

int Progress::pos() const { return bar() ? bar()->value() : 0; }
int Progress::upper() const { return bar() ? bar()->property("upper").toInt() : 0; }

}  // namespace platform
