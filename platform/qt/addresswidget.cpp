#include "platform/qt/addresswidget.h"

#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

namespace platform {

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
        edit->setValidator(new QIntValidator(0, 255, edit));
        edit->setText("0");
        edit->setAccessibleName(QString("IP address field %1").arg(i + 1));
        edit->installEventFilter(this);
        connect(edit, &QLineEdit::textEdited, this, [this, i] { onEdited(i); });
        connect(edit, &QLineEdit::editingFinished, this, [this, i] {
            // An emptied field reads as 0, as the operator would expect.
            if (fields_[i]->text().isEmpty())
                fields_[i]->setText("0");
        });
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

void AddressWidget::onEdited(int index)
{
    emit fieldChanged(index);
    // A full field, or one that can take no further digit, moves on like the
    // operator types an address: "192" then the next field.
    const QString text = fields_[index]->text();
    if (index < 3 && (text.size() == 3 || text.toInt() * 10 > 255)) {
        fields_[index + 1]->setFocus();
        fields_[index + 1]->selectAll();
    }
}

int AddressWidget::indexOf(QObject* object) const
{
    for (int i = 0; i < 4; ++i)
        if (fields_[i] == object)
            return i;
    return -1;
}

bool AddressWidget::eventFilter(QObject* watched, QEvent* event)
{
    const int index = indexOf(watched);
    if (index >= 0 && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Period || key->text() == ".") && index < 3) {
            fields_[index + 1]->setFocus();
            fields_[index + 1]->selectAll();
            return true;
        }
        if (key->key() == Qt::Key_Backspace && index > 0 && fields_[index]->cursorPosition() == 0 &&
            !fields_[index]->hasSelectedText()) {
            fields_[index - 1]->setFocus();
            fields_[index - 1]->end(false);
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

void AddressWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange)
        setBackgroundRole(isEnabled() ? QPalette::Base : QPalette::Window);
    QFrame::changeEvent(event);
}

}  // namespace platform
