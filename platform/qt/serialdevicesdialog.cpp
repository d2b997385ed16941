/*
 * Lets the user pick, for one COM port number, which serial device file it opens. The dialog lists
 * the devices present, shows the device each port uses now, and edits that choice in a text field.
 * Selecting a row in the list copies its name into the field, changing the port resets the field,
 * and OK checks the field before accepting. chooseSerialDevice runs the dialog modally and returns
 * the port together with the trimmed text; an empty text stands for the port's default /dev/ttyS
 * device.
 */
#include "platform/qt/serialdevicesdialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "platform/qt/dialog.h"
#include "platform/serialdevices.h"

namespace platform {

namespace {

// COM ports count from 1 and ttyS devices from 0, so COM 1 maps to /dev/ttyS0 and COM 3 to
// /dev/ttyS2.
std::string defaultDevice(int comPort) { return "/dev/ttyS" + std::to_string(comPort - 1); }

class SerialDevicesDialog : public QDialog {
public:
    SerialDevicesDialog(QWidget* owner, int comPort, const std::vector<std::string>& currentDevices)
        : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), current_(currentDevices)
    {
        setWindowTitle("Serial devices");
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(new QLabel("Serial devices present, by the names that stay the same when an\n"
                                     "adapter is plugged in again:"));
        devices_ = new QTreeWidget;
        devices_->setObjectName("devices");
        devices_->setHeaderLabels({"Device", "Kernel name", "Access"});
        devices_->setRootIsDecorated(false);
        devices_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
        devices_->setMinimumSize(560, 140);
        layout->addWidget(devices_);

        auto* grid = new QGridLayout;
        ports_ = new QComboBox;
        ports_->setObjectName("comPort");
        // There is one entry per device in currentDevices, so entry index i is port i + 1 and also
        // indexes current_.
        for (int port = 1; port <= static_cast<int>(current_.size()); ++port)
            ports_->addItem(QString("COM %1").arg(port));
        // A port outside 1 to count falls back to COM 1. With three devices, comPort 5 selects
        // index 0.
        ports_->setCurrentIndex(comPort >= 1 && comPort <= ports_->count() ? comPort - 1 : 0);
        now_ = new QLabel;
        now_->setObjectName("now");
        grid->addWidget(new QLabel("COM port:"), 0, 0);
        grid->addWidget(ports_, 0, 1);
        grid->addWidget(now_, 0, 2);
        device_ = new QLineEdit;
        device_->setObjectName("device");
        grid->addWidget(new QLabel("Opens:"), 1, 0);
        grid->addWidget(device_, 1, 1, 1, 2);
        grid->setColumnStretch(2, 1);
        layout->addLayout(grid);
        problem_ = new QLabel;
        problem_->setObjectName("problem");
        layout->addWidget(problem_);

        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        auto* refresh = buttons->addButton("Refresh", QDialogButtonBox::ActionRole);
        auto* useDefault = buttons->addButton("Use default", QDialogButtonBox::ActionRole);
        refresh->setObjectName("refresh");
        useDefault->setObjectName("useDefault");
        layout->addWidget(buttons);

        connect(buttons, &QDialogButtonBox::accepted, this, &SerialDevicesDialog::acceptIfUsable);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        connect(refresh, &QPushButton::clicked, this, &SerialDevicesDialog::listDevices);
        connect(useDefault, &QPushButton::clicked, this, [this] { device_->clear(); });
        // The index was set before this connection exists, so the constructor calls showPort
        // itself after the list is filled.
        connect(ports_, &QComboBox::currentIndexChanged, this, &SerialDevicesDialog::showPort);
        // On a selection, not on the current item: the list's taking the focus
        // makes its first row current, and that must not replace the device shown.
        connect(devices_, &QTreeWidget::itemSelectionChanged, this, [this] {
            const auto selected = devices_->selectedItems();
            // Only device rows store a name under UserRole; the "No serial devices found" row has
            // none and is also not selectable.
            if (!selected.isEmpty() && !selected.front()->data(0, Qt::UserRole).toString().isEmpty())
                device_->setText(selected.front()->data(0, Qt::UserRole).toString());
        });
        listDevices();
        showPort();
    }

    // Ports are numbered from 1, so the combo box index is shifted back. An empty text means the
    // default for that port.
    PortChoice choice() const { return {ports_->currentIndex() + 1, device_->text().trimmed().toStdString()}; }

private:
    void listDevices()
    {
        devices_->clear();
        for (const auto& device : presentSerialDevices()) {
            // The by-id name follows the adapter, whatever number the kernel gives it today.
            const std::string name = device.stableName.empty() ? device.device : device.stableName;
            auto* row = new QTreeWidgetItem(devices_);
            row->setText(0, QString::fromStdString(name));
            row->setText(1, device.stableName.empty() ? QString() : QString::fromStdString(device.device));
            row->setText(2, QString::fromStdString(accessText(device.status)));
            row->setData(0, Qt::UserRole, QString::fromStdString(name));
        }
        // A placeholder row with no flags can be neither selected nor made current, so it can
        // never be copied into the field.
        if (devices_->topLevelItemCount() == 0) {
            auto* row = new QTreeWidgetItem(devices_);
            row->setText(0, "No serial devices found.");
            row->setFlags(Qt::NoItemFlags);
        }
    }

    void showPort()
    {
        const int port = ports_->currentIndex() + 1;
        // The port comes from the combo box, which has exactly one entry per element of current_,
        // so at() stays in range.
        const std::string device = current_.at(port - 1);
        now_->setText(QString::fromStdString("now " + device + ": " + statusText(serialDeviceStatus(device))));
        device_->setPlaceholderText(QString::fromStdString(defaultDevice(port) + " (the default)"));
        // The field is left empty when the port uses its default device, so the placeholder shows
        // the default. Any earlier edit is discarded on a port change.
        device_->setText(device == defaultDevice(port) ? QString() : QString::fromStdString(device));
        problem_->clear();
    }

    // A relative name would open whatever lies in the folder the program was
    // started from; only a full path says which device is meant.
    void acceptIfUsable()
    {
        // An empty field passes, because it chooses the default shown in the placeholder.
        const QString text = device_->text().trimmed();
        if (!text.isEmpty() && !text.startsWith('/')) {
            problem_->setText("Give the device's full path, for example /dev/ttyUSB0.");
            return;
        }
        accept();
    }

    std::vector<std::string> current_;
    QTreeWidget* devices_ = nullptr;
    QComboBox* ports_ = nullptr;
    QLabel* now_ = nullptr;
    QLineEdit* device_ = nullptr;
    QLabel* problem_ = nullptr;
};

}  // namespace

std::optional<PortChoice> chooseSerialDevice(Dialog& owner, int comPort, const std::vector<std::string>& currentDevices)
{
    // With no devices the combo box would have no entries and showPort would have no port to show,
    // so the dialog is not opened.
    if (currentDevices.empty())
        return std::nullopt;
    SerialDevicesDialog dialog(&owner, comPort, currentDevices);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.choice();
}

}  // namespace platform
