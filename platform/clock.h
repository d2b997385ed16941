#pragma once
// The calendar clock and pauses that every wait of the system is measured with.
// Kept behind this seam so that waits of minutes can be run in milliseconds by
// linking a different implementation.
#include <chrono>
#include <ctime>

namespace platform {

// Calendar time in whole seconds, like time(nullptr).
std::time_t calendarSeconds();

// Blocks the calling thread for the given time.
void pause(std::chrono::milliseconds duration);

}  // namespace platform
