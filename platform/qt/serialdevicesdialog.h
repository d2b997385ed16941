#pragma once
// "Serial devices...": lists the serial devices present by their stable names
// and lets the operator choose the device a COM port opens.
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Dialog;

struct PortChoice {
    int comPort = 1;     // 1 to 8
    std::string device;  // empty: the port's default device
};

// currentDevices[n - 1] is the device COM n opens now; comPort is preselected.
// Returns the operator's choice, or nothing when the dialog is cancelled.
std::optional<PortChoice> chooseSerialDevice(Dialog& owner, int comPort, const std::vector<std::string>& currentDevices);

}  // namespace platform
