#include "platform/clock.h"
#include "fakes.h"

#include <chrono>

namespace {
std::time_t g_start = 1'700'000'000;
std::int64_t g_offsetMs = 0;
std::int64_t g_pausedMs = 0;
double g_factor = 0;
std::chrono::steady_clock::time_point g_realBase = std::chrono::steady_clock::now();

std::int64_t scaledRealMs()
{
    if (g_factor <= 0)
        return 0;
    auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_realBase);
    return static_cast<std::int64_t>(real.count() * g_factor);
}
}  // namespace

namespace fakes {
void resetClock(std::time_t start)
{
    g_start = start;
    g_offsetMs = 0;
    g_pausedMs = 0;
    g_factor = 0;
    g_realBase = std::chrono::steady_clock::now();
}
void advanceClock(std::chrono::milliseconds step) { g_offsetMs += step.count(); }
void runClockFaster(double factor)
{
    g_offsetMs += scaledRealMs();
    g_factor = factor;
    g_realBase = std::chrono::steady_clock::now();
}
std::int64_t clockMillis() { return g_offsetMs + scaledRealMs(); }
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
