#include "platform/qt/controls.h"

#include <algorithm>
#include <cstdlib>

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

#include "platform/qt/addresswidget.h"
#include "platform/qt/dialog.h"

namespace platform {

namespace {

// File names on Linux are bytes, not always UTF-8. Each byte that is not part
// of a valid UTF-8 sequence is kept in the text as the lone surrogate
// U+DC80..U+DCFF and turned back into that byte, so a name like "\xff\xfe.bin"
// comes out of a box exactly as it went in, and never as another file that
// bears the replaced name "\uFFFD\uFFFD.bin".
constexpr char16_t kEscapedByte = 0xDC00;

// Each setting of a box costs a pass through its layout and, at the next
// look at the window, a repaint of the box and what lies behind it. Digits
// that change faster than this cannot be read anyway.
constexpr std::chrono::milliseconds kTextRefresh{40};

// The length of the valid UTF-8 sequence at `at`, or 0 when the byte there
// does not start one.
int sequenceLength(const std::string& bytes, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    int length = 0;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    if (length == 0 || at + length > bytes.size())
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    }
    // Overlong forms, encoded surrogates and code points past U+10FFFF are not UTF-8.
    const unsigned char second = byte(at + 1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second >= 0x90))
        return 0;
    return length;
}

QString fromNameBytes(const std::string& bytes)
{
    QString text;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const int length = sequenceLength(bytes, at);
        if (length == 0) {
            text += QChar(char16_t(kEscapedByte + static_cast<unsigned char>(bytes[at])));
            ++at;
            continue;
        }
        text += QString::fromUtf8(bytes.data() + at, length);
        at += static_cast<std::size_t>(length);
    }
    return text;
}

std::string toNameBytes(const QString& text)
{
    std::string bytes;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (unit >= kEscapedByte + 0x80 && unit <= kEscapedByte + 0xFF) {
            bytes += static_cast<char>(unit - kEscapedByte);
            continue;
        }
        qsizetype length = 1;
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            length = 2;
        // Any other lone surrogate becomes U+FFFD here; the unattended run
        // compares the name it put into the box with what comes back out.
        bytes += text.mid(i, length).toStdString();
        i += length - 1;
    }
    return bytes;
}

QString fromLines(const std::string& text)
{
    // The log keeps one paragraph per line; "\r\n" is how callers end a line.
    QString converted = QString::fromStdString(text);
    converted.replace("\r\n", "\n");
    return converted;
}

std::string describe(const QWidget* widget)
{
    const QVariant id = widget->property(kControlIdProperty);
    return id.isValid() ? "control " + std::to_string(id.toInt()) : std::string("an unnamed widget");
}

}  // namespace

void Control::bind(QWidget* widget)
{
    if (!widget)
        dialogMistake(std::string("the wrapper of ") + kind_ + " was bound to no control");
    if (!fits_(*widget))
        dialogMistake(describe(widget) + " is a " + widget->metaObject()->className() + ", not " + kind_);
    widget_ = widget;
    bound_ = true;
}

QWidget* Control::bound() const
{
    if (!bound_)
        dialogMistake(std::string("the wrapper of ") + kind_ + " was used before it was bound to a control");
    return widget_;
}

void Control::enable(bool enabled)
{
    if (auto* widget = bound())
        widget->setEnabled(enabled);
}
bool Control::isEnabled() const
{
    auto* widget = bound();
    return widget && widget->isEnabled();
}
void Control::setFocus()
{
    if (auto* widget = bound())
        widget->setFocus(Qt::OtherFocusReason);
}

Button::Button()
    : Control("a button or check box", [](QWidget& widget) { return qobject_cast<QAbstractButton*>(&widget) != nullptr; })
{
}
QAbstractButton* Button::button() const { return qobject_cast<QAbstractButton*>(bound()); }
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

Edit::Edit()
    : Control("an edit box or log", [](QWidget& widget) {
          return qobject_cast<QLineEdit*>(&widget) != nullptr || qobject_cast<QPlainTextEdit*>(&widget) != nullptr;
      })
{
}
QLineEdit* Edit::line() const { return qobject_cast<QLineEdit*>(bound()); }
QPlainTextEdit* Edit::log() const { return qobject_cast<QPlainTextEdit*>(bound()); }

void Edit::setText(const std::string& text)
{
    textPending_ = false;
    lastSet_ = std::chrono::steady_clock::now();
    if (auto* edit = line())
        edit->setText(fromNameBytes(text));
    else if (auto* box = log())
        box->setPlainText(fromLines(text));
}

void Edit::setTextSoon(const std::string& text)
{
    auto* edit = line();
    if (!edit) {
        setText(text);
        return;
    }
    pendingText_ = text;
    if (textPending_)
        return;
    textPending_ = true;
    const auto sinceLastSet = std::chrono::steady_clock::now() - lastSet_;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(kTextRefresh - sinceLastSet,
                                                                            std::chrono::steady_clock::duration{0}));
    // Timed on the box itself: a box that is gone takes the call with it.
    QTimer::singleShot(wait, edit, [this] {
        if (textPending_)
            setText(pendingText_);
    });
}

std::string Edit::text() const
{
    if (auto* edit = line())
        return toNameBytes(edit->text());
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

ComboBox::ComboBox()
    : Control("a combo box", [](QWidget& widget) { return qobject_cast<QComboBox*>(&widget) != nullptr; })
{
}
QComboBox* ComboBox::combo() const { return qobject_cast<QComboBox*>(bound()); }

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

AddressControl::AddressControl()
    : Control("an address control", [](QWidget& widget) { return qobject_cast<AddressWidget*>(&widget) != nullptr; })
{
}
AddressWidget* AddressControl::fields() const { return qobject_cast<AddressWidget*>(bound()); }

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

Progress::Progress()
    : Control("a progress bar", [](QWidget& widget) { return qobject_cast<QProgressBar*>(&widget) != nullptr; })
{
}
QProgressBar* Progress::bar() const { return qobject_cast<QProgressBar*>(bound()); }

void Progress::setStep(int step) { step_ = step; }

void Progress::setRange(int lower, int upper)
{
    auto* progress = bar();
    if (!progress)
        return;
    // An empty range would turn the bar into a busy indicator.
    progress->setRange(lower, std::max(upper, lower + 1));
    upper_ = upper;
    position_ = progress->value();
}

void Progress::setPos(int position)
{
    auto* progress = bar();
    if (!progress)
        return;
    position_ = std::clamp(position, progress->minimum(), progress->maximum());
    show(progress, true);
}

void Progress::stepIt()
{
    auto* progress = bar();
    if (!progress)
        return;
    // Past the end the bar stays full: a finished transfer should look finished.
    position_ = std::clamp(position_ + step_, progress->minimum(), progress->maximum());
    show(progress, false);
}

void Progress::show(QProgressBar* progress, bool always)
{
    const int shown = progress->value();
    if (position_ == shown)
        return;
    const long long range = static_cast<long long>(progress->maximum()) - progress->minimum();
    // The filled part is at most as wide as the bar: a change smaller than a
    // range / width step cannot move it by a pixel.
    const long long moved = std::abs(static_cast<long long>(position_) - shown) * std::max(progress->width(), 1);
    if (always || moved >= range || position_ == progress->minimum() || position_ == progress->maximum())
        progress->setValue(position_);
}

int Progress::pos() const { return bar() ? position_ : 0; }
int Progress::upper() const { return bar() ? upper_ : 0; }

}  // namespace platform
