// The serial line over POSIX termios. It lives in its own file because
// <termios.h>, <sys/ioctl.h> and <sys/file.h> are kept out of the system code.
#include "platform/serialline.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/posix/io.h"

namespace platform {

namespace {

using std::chrono::milliseconds;
using posix::Deadline;
using posix::pollUntil;

// A read gives up when no byte follows the previous one within this time, and
// also this long after its share of one millisecond per byte asked.
constexpr milliseconds kReadSlack{100};
// A write gives up this long after its share of one millisecond per byte.
constexpr milliseconds kWriteSlack{100000};

speed_t speedFor(unsigned baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
    }
}

LineError errorFor(LineFault fault, int error) { return {fault, std::strerror(error), {}}; }

// What a failed open means to the operator. A /dev/ttyS<n> without a UART
// behind it opens with EIO, which says the same as a missing device.
LineError openError(const std::string& device, int error)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO: return errorFor(LineFault::Absent, error);
    case EBUSY: return errorFor(LineFault::Busy, error);
    case EACCES:
    case EPERM: {
        LineError denied = errorFor(LineFault::NoPermission, error);
        struct stat info {};
        if (::stat(device.c_str(), &info) == 0) {
            if (const group* owner = ::getgrgid(info.st_gid))
                denied.group = owner->gr_name;
        }
        return denied;
    }
    default: return errorFor(LineFault::Failed, error);
    }
}

class TermiosLine final : public SerialLine {
public:
    TermiosLine() = default;
    ~TermiosLine() override { close(); }
    // One owner per open line: a copy would restore the settings and unlock it behind the other's back.
    TermiosLine(const TermiosLine&) = delete;
    TermiosLine& operator=(const TermiosLine&) = delete;

    bool open(const std::string& device) override
    {
        close();
        error_ = {};
        // Non-blocking, so that a port whose modem lines are down cannot hold
        // up the open; reads and writes wait in poll() with their own limits.
        posix::Descriptor line;
        do {
            line = posix::Descriptor(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        } while (!line.valid() && errno == EINTR);
        if (!line.valid()) {
            error_ = openError(device, errno);
            return false;
        }
        const int fd = line.get();
        // TIOCEXCL stops other openers, but not root; the advisory lock is what
        // other serial tools on Linux look at, root or not.
        termios saved{};
        if (!::isatty(fd))
            error_ = {LineFault::NotSerial, "not a serial port", {}};
        else if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
            error_ = errno == EWOULDBLOCK ? errorFor(LineFault::Busy, EBUSY) : errorFor(LineFault::Failed, errno);
        else if (::ioctl(fd, TIOCEXCL) != 0 || ::tcgetattr(fd, &saved) != 0)
            error_ = openError(device, errno);
        if (error_.fault != LineFault::None)
            return false;
        fd_ = std::move(line);
        saved_ = saved;
        // Nothing we wrote can be pending yet: both queues hold only what an
        // earlier user of the line left behind.
        ::tcflush(fd, TCIOFLUSH);
        return true;
    }

    bool configure(unsigned baud) override
    {
        const int fd = fd_.get();
        speed_t speed = speedFor(baud);
        termios settings{};
        error_ = {LineFault::Failed, "the driver did not accept the line settings", {}};
        if (!fd_.valid() || speed == B0)
            return false;
        if (::tcgetattr(fd, &settings) != 0) {
            error_ = errorFor(LineFault::Failed, errno);
            return false;
        }
        ::cfmakeraw(&settings);
        settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
        settings.c_cflag |= CS8 | CLOCAL | CREAD;
        settings.c_iflag &= ~(IXON | IXOFF | IXANY);
        // Reads wait in poll(), so the driver itself never blocks.
        settings.c_cc[VMIN] = 0;
        settings.c_cc[VTIME] = 0;
        if (::cfsetispeed(&settings, speed) != 0 || ::cfsetospeed(&settings, speed) != 0)
            return false;
        if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
            error_ = errorFor(LineFault::Failed, errno);
            return false;
        }
        // The card takes DTR and RTS low as "no flow control"; a line without
        // modem lines (a pseudo-terminal) refuses this, which does no harm.
        int lines = TIOCM_DTR | TIOCM_RTS;
        ::ioctl(fd, TIOCMBIC, &lines);
        // tcsetattr succeeds when any part was applied: look at what the driver kept.
        termios applied{};
        const bool kept = ::tcgetattr(fd, &applied) == 0 && (applied.c_cflag & CSIZE) == CS8 &&
                          (applied.c_cflag & (PARENB | CSTOPB | CRTSCTS)) == 0 &&
                          (applied.c_iflag & (IXON | IXOFF)) == 0 && ::cfgetospeed(&applied) == speed;
        if (kept)
            error_ = {};
        return kept;
    }

    int read(void* buffer, int count) override
    {
        if (!fd_.valid() || count <= 0)
            return 0;
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        const Deadline giveUp = posix::deadlineAfter(milliseconds(count) + kReadSlack);
        int received = 0;
        error_ = {};
        while (received < count) {
            // Once bytes have come, a gap of kReadSlack ends the read.
            const Deadline until = received > 0 ? std::min(giveUp, posix::deadlineAfter(kReadSlack)) : giveUp;
            short events = pollUntil(fd_.get(), POLLIN, until);
            if (events == 0)
                break;
            if (!(events & POLLIN)) {
                // Hung up with nothing to read: still take the time a silent
                // line takes, so a caller that goes on polling does not spin.
                error_ = {LineFault::HungUp, "the line hung up", {}};
                posix::sleepUntil(until);
                break;
            }
            ssize_t n = ::read(fd_.get(), bytes + received, static_cast<size_t>(count - received));
            if (n > 0)
                received += static_cast<int>(n);
            else if (n == -1 && (errno == EINTR || errno == EAGAIN))
                continue;
            else {
                // Readable yet nothing to read: the device has gone (EIO, or
                // end of file). It reads as silence, not as a stream of instant failures.
                error_ = n == -1 ? errorFor(LineFault::HungUp, errno)
                                 : LineError{LineFault::HungUp, "the line hung up", {}};
                if (received == 0)
                    posix::sleepUntil(giveUp);
                break;
            }
        }
        return received;
    }

    int write(const void* data, int count) override
    {
        if (!fd_.valid() || count <= 0)
            return 0;
        auto* bytes = static_cast<const std::uint8_t*>(data);
        const Deadline giveUp = posix::deadlineAfter(milliseconds(count) + kWriteSlack);
        int written = 0;
        error_ = {};
        while (written < count) {
            ssize_t n = ::write(fd_.get(), bytes + written, static_cast<size_t>(count - written));
            if (n > 0) {
                written += static_cast<int>(n);
                continue;
            }
            if (n == -1 && errno == EINTR)
                continue;
            if (n == -1 && errno == EAGAIN) {
                short events = posix::timeLeft(giveUp) == milliseconds::zero() ? 0 : pollUntil(fd_.get(), POLLOUT, giveUp);
                if (events & POLLOUT)
                    continue;
                error_ = events & (POLLHUP | POLLERR) ? LineError{LineFault::HungUp, "the line hung up", {}}
                                                      : LineError{LineFault::Failed, "the write timed out", {}};
                break;
            }
            // A tty that has gone away answers writes with EIO.
            const int error = n == -1 ? errno : EIO;
            const bool gone = error == EIO || error == ENODEV || error == ENXIO;
            error_ = errorFor(gone ? LineFault::HungUp : LineFault::Failed, error);
            break;
        }
        return written;
    }

    bool drainAndPurge() override
    {
        if (!fd_.valid())
            return false;
        int drained;
        do {
            drained = ::tcdrain(fd_.get());
        } while (drained == -1 && errno == EINTR);
        // Only the input queue: after the drain the output queue of a UART is
        // empty anyway, while a pseudo-terminal would throw away bytes its
        // other side has not read yet.
        return drained == 0 && ::tcflush(fd_.get(), TCIFLUSH) == 0;
    }

    bool close() override
    {
        if (!fd_.valid())
            return true;
        ::tcsetattr(fd_.get(), TCSANOW, &saved_);
        ::ioctl(fd_.get(), TIOCNXCL);
        fd_.close();
        return true;
    }

    bool isOpen() const override { return fd_.valid(); }

    LineError lastError() const override { return error_; }

private:
    posix::Descriptor fd_;
    termios saved_{};
    LineError error_;
};

}  // namespace

std::unique_ptr<SerialLine> makeSerialLine() { return std::make_unique<TermiosLine>(); }

}  // namespace platform
