#include "fake_serialline.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "fakes.h"
#include "platform/serialline.h"

namespace {

struct LineScript {
    bool refuseOpen = false;
    bool refuseSettings = false;
    bool open = false;
    unsigned baud = 0;
    int purges = 0;
    std::string device;
    std::string heard;
    // Bursts still to be read; each is followed by a quiet read.
    std::deque<std::string> bursts;
    bool quietPending = false;
    bool chatter = false;
    char chatterByte = 0;
    std::function<void(const std::string&)> hook;
};

LineScript g_line;

class ScriptedLine final : public platform::SerialLine {
public:
    ~ScriptedLine() override { close(); }

    bool open(const std::string& device) override
    {
        g_line.device = device;
        if (g_line.refuseOpen)
            return false;
        g_line.open = opened_ = true;
        g_line.bursts.clear();
        g_line.quietPending = false;
        return true;
    }

    bool configure(unsigned baud) override
    {
        if (!opened_ || g_line.refuseSettings)
            return false;
        g_line.baud = baud;
        return true;
    }

    int read(void* buffer, int count) override
    {
        if (!opened_ || count <= 0)
            return 0;
        if (!g_line.quietPending && !g_line.bursts.empty()) {
            std::string& burst = g_line.bursts.front();
            int n = std::min<int>(count, static_cast<int>(burst.size()));
            std::memcpy(buffer, burst.data(), static_cast<size_t>(n));
            burst.erase(0, static_cast<size_t>(n));
            if (burst.empty()) {
                g_line.bursts.pop_front();
                g_line.quietPending = true;
            }
            return n;
        }
        if (!g_line.quietPending && g_line.chatter) {
            std::memset(buffer, g_line.chatterByte, static_cast<size_t>(count));
            return count;
        }
        g_line.quietPending = false;
        fakes::advanceClock(std::chrono::milliseconds(count + 100));
        return 0;
    }

    int write(const void* data, int count) override
    {
        if (!opened_ || count <= 0)
            return 0;
        std::string bytes(static_cast<const char*>(data), static_cast<size_t>(count));
        g_line.heard += bytes;
        if (g_line.hook)
            g_line.hook(bytes);
        return count;
    }

    bool drainAndPurge() override
    {
        if (!opened_)
            return false;
        ++g_line.purges;
        g_line.bursts.clear();
        g_line.quietPending = false;
        return true;
    }

    bool close() override
    {
        if (opened_)
            g_line.open = opened_ = false;
        return true;
    }

    bool isOpen() const override { return opened_; }

private:
    bool opened_ = false;
};

}  // namespace

namespace platform {
std::unique_ptr<SerialLine> makeSerialLine() { return std::make_unique<ScriptedLine>(); }
}  // namespace platform

namespace fakes {
void resetLine() { g_line = LineScript{}; }
void lineRefusesOpen(bool refuse) { g_line.refuseOpen = refuse; }
void lineRefusesSettings(bool refuse) { g_line.refuseSettings = refuse; }
void cardSays(const std::string& bytes)
{
    if (!bytes.empty())
        g_line.bursts.push_back(bytes);
}
void cardChattersForever(char byte)
{
    g_line.chatter = true;
    g_line.chatterByte = byte;
}
void onCardHears(std::function<void(const std::string&)> hook) { g_line.hook = std::move(hook); }
std::string heardByCard() { return g_line.heard; }
std::string lastOpenedDevice() { return g_line.device; }
bool lineIsOpen() { return g_line.open; }
unsigned lineBaud() { return g_line.baud; }
int linePurges() { return g_line.purges; }
}  // namespace fakes
