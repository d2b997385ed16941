/*
 * Lists serial devices and reports, for any path, whether a device is there and whether the user
 * may open it. serialDeviceStatus stats the path, records its group and read-write access, and for
 * ttyS nodes asks uartBehind whether a UART really exists. presentSerialDevices gathers
 * /dev/ttyUSB*, ttyACM* and ttyS* plus the targets of /dev/serial/by-id links, keeps only Present
 * ones, attaches a by-id name to each it can and sorts them with naturalLess. The text functions
 * turn a DeviceStatus into wording for the operator.
 */
#include "platform/serialdevices.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

namespace fs = std::filesystem;

const char* const kByIdFolder = "/dev/serial/by-id";

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string resolved(const std::string& path)
{
    char buffer[PATH_MAX];
    // A path that cannot be resolved, such as a dangling link, is returned as given, so callers
    // still get a usable string.
    if (::realpath(path.c_str(), buffer) == nullptr)
        return path;
    return buffer;
}

// The kernel keeps ttyS0 to ttyS3 (or more) whether or not a UART is there.
// sysfs says which have one without opening anything, so it works for a user
// who may not open the device; the ioctl is the fallback where /sys is absent.
bool uartBehind(const std::string& device)
{
    const std::string name = fs::path(device).filename().string();
    std::ifstream type("/sys/class/tty/" + name + "/type");
    int value = 0;
    // A readable sysfs type decides alone: 0 means no UART; only when it cannot be read is the
    // device opened.
    if (type >> value)
        return value != 0;
    const int fd = ::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return true;  // cannot tell: better listed than hidden
    serial_struct info{};
    // A failed ioctl counts as no port, as does PORT_UNKNOWN.
    const bool known = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    ::close(fd);
    return known;
}

std::string groupName(gid_t gid)
{
    if (const group* entry = ::getgrgid(gid))
        return entry->gr_name;
    // A gid with no group entry shows as its number.
    return std::to_string(gid);
}

// "ttyS10" sorts after "ttyS2": compare the text before the number, then the number.
bool naturalLess(const std::string& a, const std::string& b)
{
    auto split = [](const std::string& text) {
        std::size_t digits = text.size();
        while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9')
            --digits;
        const std::string number = text.substr(digits);
        // A name without trailing digits gets -1, so "ttyS" sorts before "ttyS0"; "ttyS10" splits
        // to ("ttyS", 10) and "ttyS2" to ("ttyS", 2), so ttyS2 comes first.
        return std::pair{text.substr(0, digits), number.empty() ? -1L : std::strtol(number.c_str(), nullptr, 10)};
    };
    return split(a) < split(b);
}

}  // namespace

DeviceStatus serialDeviceStatus(const std::string& path)
{
    DeviceStatus status;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return status;
    status.group = groupName(info.st_gid);
    status.mayOpen = ::access(path.c_str(), R_OK | W_OK) == 0;
    if (!S_ISCHR(info.st_mode))
        status.presence = DevicePresence::NotADevice;
    else if (startsWith(fs::path(resolved(path)).filename().string(), "ttyS") && !uartBehind(resolved(path)))
        status.presence = DevicePresence::NoPortBehind;
    else
        status.presence = DevicePresence::Present;
    return status;
}

std::string presenceText(const DeviceStatus& status)
{
    switch (status.presence) {
    case DevicePresence::Absent: return "absent";
    case DevicePresence::NotADevice: return "not a device";
    case DevicePresence::NoPortBehind: return "no port behind it";
    // Present breaks out of the switch, so it and any value outside the enum read as "present".
    case DevicePresence::Present: break;
    }
    return "present";
}

std::string accessText(const DeviceStatus& status)
{
    if (status.mayOpen)
        return "you may open it";
    return "you may not open it (group " + status.group + ")";
}

std::string statusText(const DeviceStatus& status)
{
    // Access is mentioned only for a present device.
    if (status.presence != DevicePresence::Present)
        return presenceText(status);
    return presenceText(status) + ", " + accessText(status);
}

std::vector<StableLink> stableSerialLinks()
{
    std::vector<StableLink> links;
    std::error_code error;
    // A missing by-id folder sets error and yields no entries, so the result is empty rather than
    // an exception.
    for (const auto& entry : fs::directory_iterator(kByIdFolder, error)) {
        const std::string link = entry.path().string();
        links.push_back({link, resolved(link)});
    }
    // Sorted by link name, so the first link naming a device is chosen the same way on every call.
    std::sort(links.begin(), links.end(), [](const auto& a, const auto& b) { return a.link < b.link; });
    return links;
}

std::vector<SerialDevice> presentSerialDevices()
{
    std::vector<SerialDevice> devices;
    auto add = [&devices](const std::string& device) {
        // Skips a device already listed, so a by-id target also found under /dev is checked once.
        for (const auto& known : devices)
            if (known.device == device)
                return;
        DeviceStatus status = serialDeviceStatus(device);
        if (status.presence == DevicePresence::Present)
            devices.push_back({device, {}, std::move(status)});
    };
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/dev", error)) {
        const std::string name = entry.path().filename().string();
        if (startsWith(name, "ttyUSB") || startsWith(name, "ttyACM") || startsWith(name, "ttyS"))
            add(entry.path().string());
    }
    const std::vector<StableLink> links = stableSerialLinks();
    // By-id targets can add devices whose names match none of the three prefixes.
    for (const auto& link : links)
        add(link.target);
    for (auto& device : devices)
        for (const auto& link : links)
            if (link.target == device.device && device.stableName.empty())
                device.stableName = link.link;
    std::sort(devices.begin(), devices.end(),
              [](const auto& a, const auto& b) { return naturalLess(a.device, b.device); });
    return devices;
}

}  // namespace platform
