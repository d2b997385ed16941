#include "platform/pump.h"

#include <chrono>

#include <QCoreApplication>

int g_bCancel = 0;

void PumpMessages()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

namespace {
// One pass of the event loop polls every source it watches; at one pass per
// 512-byte packet that was most of a transfer's time.
constexpr std::chrono::milliseconds kPumpInterval{10};
std::chrono::steady_clock::time_point g_lastPump;
}  // namespace

void PumpMessagesWhenDue()
{
    const auto now = std::chrono::steady_clock::now();
    if (now - g_lastPump < kPumpInterval)
        return;
    g_lastPump = now;
    PumpMessages();
}
