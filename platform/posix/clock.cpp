#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace platform {

std::time_t calendarSeconds() { return std::time(nullptr); }

void pause(std::chrono::milliseconds duration)
{
    if (duration.count() <= 0)
        return;
    timespec left{static_cast<time_t>(duration.count() / 1000),
                  static_cast<long>((duration.count() % 1000) * 1000000)};
    // A signal must not shorten a pause the card's timing depends on.
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

std::int64_t monotonicMillis()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace platform
