#pragma once
// Which serial devices this machine has and whether this user may open them,
// so the operator can point a COM port at an adapter by a name that stays the
// same when it is plugged in elsewhere. A read of /dev and /sys only: nothing
// is opened for writing and no line is touched.
#include <string>
#include <vector>

namespace platform {

enum class DevicePresence {
    Absent,       // no such file
    NotADevice,   // there, but not a character device
    NoPortBehind, // a ttyS node with no UART behind it (the kernel keeps a few anyway)
    Present,
};

struct DeviceStatus {
    DevicePresence presence = DevicePresence::Absent;
    bool mayOpen = false;  // read and write allowed for this process
    std::string group;     // the group that owns the device, e.g. dialout
};

DeviceStatus serialDeviceStatus(const std::string& path);

// "present", "absent", "not a device", "no port behind it".
std::string presenceText(const DeviceStatus& status);
// "you may open it", or "you may not open it (group dialout)".
std::string accessText(const DeviceStatus& status);
// The presence, and for a present device also the access: "present, you may open it".
std::string statusText(const DeviceStatus& status);

struct SerialDevice {
    std::string device;      // the kernel's name, e.g. /dev/ttyUSB0
    std::string stableName;  // its /dev/serial/by-id link, empty when it has none
    DeviceStatus status;
};

// The ttyUSB, ttyACM and answering ttyS devices, and whatever a by-id link
// points at, in natural order (ttyS2 before ttyS10).
std::vector<SerialDevice> presentSerialDevices();

// The /dev/serial/by-id links and the device each points to, sorted by link.
struct StableLink {
    std::string link;
    std::string target;
};
std::vector<StableLink> stableSerialLinks();

}  // namespace platform
