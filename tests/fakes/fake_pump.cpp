#include "platform/pump.h"
#include "fakes.h"

int g_bCancel = 0;

namespace {
int g_pumps = 0;
int g_cancelAt = 0;
std::function<void(int)> g_hook;
}  // namespace

namespace fakes {
void resetPump()
{
    g_pumps = 0;
    g_cancelAt = 0;
    g_hook = nullptr;
    g_bCancel = 0;
}
int pumpCount() { return g_pumps; }
void cancelAtPump(int n) { g_cancelAt = g_pumps + n; }
void onPump(std::function<void(int)> hook) { g_hook = std::move(hook); }
}  // namespace fakes

void PumpMessages()
{
    ++g_pumps;
    if (g_cancelAt != 0 && g_pumps >= g_cancelAt)
        g_bCancel = 1;
    if (g_hook)
        g_hook(g_pumps);
}

// Every pass that is due is made, so tests see the same order of passes as a
// slow transfer, whatever the speed of the machine they run on.
void PumpMessagesWhenDue() { PumpMessages(); }
