#include "platform/clock.h"
#include "fakes.h"

#include <chrono>

// Time moves only when a test advances it or the system pauses: no real time
// leaks in, so a test's waits end the same way on an idle and a loaded machine.
namespace {
std::time_t g_start = 1'700'000'000;
std::int64_t g_offsetMs = 0;
std::int64_t g_pausedMs = 0;
}  // namespace

namespace fakes {
void resetClock(std::time_t start)
{
    g_start = start;
    g_offsetMs = 0;
    g_pausedMs = 0;
}
void advanceClock(std::chrono::milliseconds step) { g_offsetMs += step.count(); }
std::int64_t clockMillis() { return g_offsetMs; }
std::int64_t pausedMillis() { return g_pausedMs; }
}  // namespace fakes

namespace platform {
std::time_t calendarSeconds() { return g_start + fakes::clockMillis() / 1000; }
void pause(std::chrono::milliseconds duration)
{
    g_offsetMs += duration.count();
    g_pausedMs += duration.count();
}
}  // namespace platform
