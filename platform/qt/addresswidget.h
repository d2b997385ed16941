#pragma once
// An IPv4 address entry of four fields of 0 to 255, first field most significant.
#include <array>
#include <cstdint>

#include <QFrame>

class QLineEdit;

namespace platform {

class AddressWidget : public QFrame {
    Q_OBJECT
public:
    explicit AddressWidget(QWidget* parent = nullptr);

    std::array<std::uint8_t, 4> octets() const;
    void setOctets(const std::array<std::uint8_t, 4>& octets);
    QLineEdit* field(int index) const { return fields_[index]; }

signals:
    void fieldChanged(int field);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void onEdited(int index);
    int indexOf(QObject* object) const;

    std::array<QLineEdit*, 4> fields_{};
};

}  // namespace platform
