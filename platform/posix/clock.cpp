#include "platform/clock.h"

#include <ctime>

#include "platform/posix/io.h"

namespace platform {

std::time_t calendarSeconds() { return std::time(nullptr); }

// A signal must not shorten a pause the card's timing depends on.
void pause(std::chrono::milliseconds duration) { posix::sleepFor(duration); }

}  // namespace platform
