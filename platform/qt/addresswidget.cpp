#include "platform/qt/addresswidget.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QStringList>
#include <QValidator>

namespace platform {

namespace {

bool isDecimal(const QString& text)
{
    for (const QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

// Up to three ASCII digits worth at most 255. A number validator would also
// take signs, blanks and the locale's digits and separators, which an octet
// never has.
class OctetValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override
    {
        if (input.isEmpty())
            return Intermediate;
        if (input.size() > 3 || !isDecimal(input) || input.toInt() > 255)
            return Invalid;
        return Acceptable;
    }
};

// A field that can take no further digit without going past 255.
bool isComplete(const QString& text) { return text.size() == 3 || text.toInt() * 10 > 255; }

bool isDotKey(const QKeyEvent* key)
{
    // The keypad's decimal key gives "," in some keyboard layouts.
    return key->key() == Qt::Key_Period || key->text() == "." ||
           (key->key() == Qt::Key_Comma && key->modifiers() & Qt::KeypadModifier);
}

bool isModifierOnly(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
        return true;
    default:
        return false;
    }
}

}  // namespace

AddressWidget::AddressWidget(QWidget* parent) : QFrame(parent)
{
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 0, 2, 0);
    layout->setSpacing(0);
    for (int i = 0; i < 4; ++i) {
        auto* edit = new QLineEdit(this);
        edit->setFrame(false);
        edit->setAlignment(Qt::AlignCenter);
        edit->setMaxLength(3);
        edit->setValidator(new OctetValidator(edit));
        edit->setText("0");
        edit->setAcceptDrops(false);
        edit->setAccessibleName(QString("IP address field %1").arg(i + 1));
        edit->installEventFilter(this);
        connect(edit, &QLineEdit::textEdited, this, [this, i] { onEdited(i); });
        fields_[i] = edit;
        layout->addWidget(edit, 1);
        if (i < 3) {
            auto* dot = new QLabel(".", this);
            dot->setAlignment(Qt::AlignCenter);
            layout->addWidget(dot);
        }
    }
    setFocusProxy(fields_[0]);
}

std::array<std::uint8_t, 4> AddressWidget::octets() const
{
    std::array<std::uint8_t, 4> result{};
    for (int i = 0; i < 4; ++i)
        result[i] = static_cast<std::uint8_t>(qBound(0, fields_[i]->text().toInt(), 255));
    return result;
}

void AddressWidget::setOctets(const std::array<std::uint8_t, 4>& octets)
{
    for (int i = 0; i < 4; ++i)
        fields_[i]->setText(QString::number(octets[i]));
}

std::optional<std::array<std::uint8_t, 4>> AddressWidget::parseDotted(const QString& text)
{
    const QStringList parts = text.trimmed().split('.');
    if (parts.size() != 4)
        return std::nullopt;
    std::array<std::uint8_t, 4> result{};
    for (int i = 0; i < 4; ++i) {
        const QString& part = parts[i];
        if (part.isEmpty() || part.size() > 3 || !isDecimal(part) || part.toInt() > 255)
            return std::nullopt;
        result[i] = static_cast<std::uint8_t>(part.toInt());
    }
    return result;
}

void AddressWidget::enter(int index)
{
    fields_[index]->setFocus(Qt::OtherFocusReason);
    fields_[index]->selectAll();
    justEntered_ = index;
}

void AddressWidget::onEdited(int index)
{
    emit fieldChanged(index);
    // Only a digit just typed moves on: deleting one out of "255" leaves "55",
    // which could take no further digit either, but the operator is not done.
    const bool typed = digitTyped_;
    digitTyped_ = false;
    if (typed && index < 3 && isComplete(fields_[index]->text()))
        enter(index + 1);
}

void AddressWidget::normalise(int index)
{
    // An emptied field reads as 0, and "010" as 10, as the operator would expect.
    QLineEdit* edit = fields_[index];
    const QString shown = QString::number(edit->text().toInt());
    if (edit->text() != shown)
        edit->setText(shown);
}

void AddressWidget::paste(int index, const QString& text)
{
    if (const auto address = parseDotted(text)) {
        setOctets(*address);
        for (int i = 0; i < 4; ++i)
            emit fieldChanged(i);
        fields_[3]->setFocus(Qt::OtherFocusReason);
        fields_[3]->end(false);
        justEntered_ = -1;
        return;
    }
    // A single number goes into this field like typed digits; anything else
    // (a host name, an address with a part above 255) changes nothing.
    const QString number = text.trimmed();
    QLineEdit* edit = fields_[index];
    const QString before = edit->text();
    if (!number.isEmpty() && isDecimal(number))
        edit->insert(number);
    if (edit->text() == before) {
        QApplication::beep();
        return;
    }
    justEntered_ = -1;
    emit fieldChanged(index);
}

bool AddressWidget::keyPress(int index, QKeyEvent* key)
{
    QLineEdit* edit = fields_[index];
    digitTyped_ = false;
    if (isDotKey(key)) {
        if (index < 3 && !edit->text().isEmpty() && justEntered_ != index)
            enter(index + 1);
        return true;
    }
    if (key->matches(QKeySequence::Paste)) {
        paste(index, QApplication::clipboard()->text());
        return true;
    }
    if (isModifierOnly(key->key()))
        return false;
    const bool atStart = edit->cursorPosition() == 0 && !edit->hasSelectedText();
    const bool entered = justEntered_ == index;
    justEntered_ = -1;
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::NoModifier) {
        switch (key->key()) {
        case Qt::Key_Tab:
            // Like ".", a Tab right after the move goes with the digits just typed.
            return entered;
        case Qt::Key_Backspace:
            // The field reached by moving on still shows its old value
            // selected; going back is what the operator means, as at the start.
            if (index > 0 && (atStart || entered)) {
                fields_[index - 1]->setFocus(Qt::OtherFocusReason);
                fields_[index - 1]->end(false);
                return true;
            }
            return false;
        case Qt::Key_Left:
            if (index > 0 && atStart) {
                fields_[index - 1]->setFocus(Qt::OtherFocusReason);
                fields_[index - 1]->end(false);
                return true;
            }
            return false;
        case Qt::Key_Right:
            if (index < 3 && edit->cursorPosition() == edit->text().size() && !edit->hasSelectedText()) {
                fields_[index + 1]->setFocus(Qt::OtherFocusReason);
                fields_[index + 1]->home(false);
                return true;
            }
            return false;
        default:
            break;
        }
    }
    const QString text = key->text();
    digitTyped_ = text.size() == 1 && isDecimal(text);
    return false;
}

bool AddressWidget::eventFilter(QObject* watched, QEvent* event)
{
    const int index = indexOf(watched);
    if (index < 0)
        return QFrame::eventFilter(watched, event);
    QLineEdit* edit = fields_[index];
    switch (event->type()) {
    case QEvent::KeyPress:
        return keyPress(index, static_cast<QKeyEvent*>(event));
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (!edit->isEnabled())
            break;
        if (mouse->button() == Qt::LeftButton) {
            // A click selects the whole octet, so the digits typed next
            // replace it instead of joining the old ones at the caret.
            edit->setFocus(Qt::MouseFocusReason);
            edit->selectAll();
            justEntered_ = -1;
            clicking_ = true;
            return true;
        }
        if (mouse->button() == Qt::MiddleButton)
            return true;  // the selection is pasted on release, as the line edit would
        break;
    }
    case QEvent::MouseMove:
        // The press was not the line edit's, so a drag must not start a selection of its own.
        return clicking_;
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && clicking_) {
            clicking_ = false;
            return true;
        }
        if (mouse->button() == Qt::MiddleButton && edit->isEnabled()) {
            QClipboard* clipboard = QApplication::clipboard();
            if (clipboard->supportsSelection()) {
                edit->setFocus(Qt::MouseFocusReason);
                paste(index, clipboard->text(QClipboard::Selection));
            }
            return true;
        }
        break;
    }
    case QEvent::ContextMenu: {
        // The menu's Paste takes the same way as Ctrl+V. The line edit names
        // its entries only by their (translated) text.
        QMenu* menu = edit->createStandardContextMenu();
        for (QAction* action : menu->actions()) {
            if (action->text().section('\t', 0, 0) == QLineEdit::tr("&Paste")) {
                disconnect(action, &QAction::triggered, nullptr, nullptr);
                connect(action, &QAction::triggered, this,
                        [this, index] { paste(index, QApplication::clipboard()->text()); });
            }
        }
        menu->exec(static_cast<QContextMenuEvent*>(event)->globalPos());
        delete menu;
        return true;
    }
    case QEvent::FocusOut:
        if (justEntered_ == index && !edit->hasFocus())
            justEntered_ = -1;
        normalise(index);
        break;
    default:
        break;
    }
    return QFrame::eventFilter(watched, event);
}

int AddressWidget::indexOf(QObject* object) const
{
    for (int i = 0; i < 4; ++i)
        if (fields_[i] == object)
            return i;
    return -1;
}

void AddressWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange)
        setBackgroundRole(isEnabled() ? QPalette::Base : QPalette::Window);
    QFrame::changeEvent(event);
}

}  // namespace platform
