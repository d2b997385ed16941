#pragma once
// An IPv4 address entry of four fields of 0 to 255, first field most significant.
//
// It must give exactly the address the operator typed, however it was typed:
// a wrong octet sends the image to another card. The rules, as in the address
// fields people know from other programs:
// - a field that can take no further digit moves on to the next one;
// - "." moves on too, except in an empty field or one just reached by moving
//   on, where the operator's "." (or Tab) only confirms the move;
// - Backspace at the start of a field goes back to the end of the previous one;
// - a click or Tab into a field selects it, so typing replaces the whole octet;
// - a dotted address pasted into any field fills all four.
#include <array>
#include <cstdint>
#include <optional>

#include <QFrame>

class QLineEdit;
class QString;

namespace platform {

class AddressWidget : public QFrame {
    Q_OBJECT
public:
    explicit AddressWidget(QWidget* parent = nullptr);

    std::array<std::uint8_t, 4> octets() const;
    void setOctets(const std::array<std::uint8_t, 4>& octets);
    QLineEdit* field(int index) const { return fields_[index]; }

    // Exactly four decimal numbers of 0 to 255 joined by dots, blanks around it allowed.
    static std::optional<std::array<std::uint8_t, 4>> parseDotted(const QString& text);

signals:
    void fieldChanged(int field);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void onEdited(int index);
    int indexOf(QObject* object) const;
    void enter(int index);
    bool keyPress(int index, QKeyEvent* key);
    void paste(int index, const QString& text);
    void normalise(int index);

    std::array<QLineEdit*, 4> fields_{};
    // The field reached by moving on, as long as the operator has not typed
    // into it: a "." there is the one that goes with the digits just typed.
    int justEntered_ = -1;
    // The key being handled is a digit: only typing moves on, never a deletion.
    bool digitTyped_ = false;
    // A left press was taken to select the field; its drag and release are ours too.
    bool clicking_ = false;
};

}  // namespace platform
