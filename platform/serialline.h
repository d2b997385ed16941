#pragma once
// One RS-232 line, raw 8 data bits, no parity, one stop bit, no flow control.
// The real build sits on POSIX termios; tests link a scripted line instead.
#include <memory>
#include <string>

namespace platform {

// Why the last operation on a line failed: the kind, which decides what the
// operator is told to do, and the system's own words for it.
enum class LineFault {
    None,
    Absent,        // no such device, or no port behind the device
    NoPermission,  // the user may not open the device
    Busy,          // another program holds the device
    NotSerial,     // the path names something that is not a terminal
    HungUp,        // the device went away while open (adapter unplugged, card gone)
    Failed,        // anything else: a setting refused, a write that failed or timed out
};

struct LineError {
    LineFault fault = LineFault::None;
    std::string reason;  // e.g. "Permission denied"
    std::string group;   // for NoPermission: the group that owns the device, when known
};

class SerialLine {
public:
    virtual ~SerialLine() = default;

    // Opens the device read-write for this program alone. False when it is
    // absent, not a terminal, or held by another program.
    virtual bool open(const std::string& device) = 0;

    // Applies raw 8-N-1 at the given rate with every kind of flow control off.
    virtual bool configure(unsigned baud) = 0;

    // Returns once `count` bytes have arrived, or when 100 ms pass between two
    // bytes, or `count` + 100 ms after the call began, with whatever arrived.
    // 0 means silence, a failure, or no open line.
    virtual int read(void* buffer, int count) = 0;

    // Writes everything, giving up after `count` + 100000 ms. Returns the count
    // written; 0 on failure or with no open line.
    virtual int write(const void* data, int count) = 0;

    // Waits until every byte written has left the port, then discards what was
    // received and not yet read. False when there is no open line or a step failed.
    virtual bool drainAndPurge() = 0;

    // Closes the device. True when no device is held afterwards.
    virtual bool close() = 0;

    virtual bool isOpen() const = 0;

    // What made the last open, configure or write fail, or what the last read
    // found: a read of a hung-up line returns 0 like silence and says HungUp here.
    virtual LineError lastError() const = 0;
};

std::unique_ptr<SerialLine> makeSerialLine();

}  // namespace platform
