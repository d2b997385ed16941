#pragma once
// What the POSIX implementations share for waiting: a deadline on the
// monotonic clock (a change of the calendar clock must not stretch or cut a
// wait), a poll and a sleep that a signal does not cut short, and a
// descriptor that closes itself.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace platform::posix {

using Deadline = std::chrono::steady_clock::time_point;

inline Deadline deadlineAfter(std::chrono::milliseconds duration)
{
    return std::chrono::steady_clock::now() + duration;
}

// Rounded up, so that a wait of this long never ends before the deadline; 0 once it has passed.
inline std::chrono::milliseconds timeLeft(Deadline deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds::zero());
}

// Waits until one of `events` is signalled on fd or the deadline passes; looks
// once even when it has passed. The events that came (revents, which may be
// POLLHUP or POLLERR alone), or 0 when time ran out or poll failed.
inline short pollUntil(int fd, short events, Deadline deadline)
{
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(timeLeft(deadline).count()));
        if (ready > 0)
            return entry.revents;
        if (ready == 0 || errno != EINTR)
            return 0;
    }
}

inline void sleepFor(std::chrono::milliseconds duration)
{
    if (duration.count() <= 0)
        return;
    timespec left{static_cast<time_t>(duration.count() / 1000), static_cast<long>(duration.count() % 1000) * 1000000L};
    while (::nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

inline void sleepUntil(Deadline deadline) { sleepFor(timeLeft(deadline)); }

// Owns one file descriptor; -1 is none.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { close(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // False when close reports an error, such as a write that failed late (a
    // full disk on some file systems). Linux releases the descriptor even when
    // close reports EINTR, so it is never retried.
    bool close()
    {
        if (fd_ < 0)
            return true;
        return ::close(std::exchange(fd_, -1)) == 0 || errno == EINTR;
    }

private:
    int fd_ = -1;
};

}  // namespace platform::posix
