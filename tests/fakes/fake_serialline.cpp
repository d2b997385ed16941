/*
 * Plays a card on a serial line. Every ScriptedLine made by makeSerialLine reads and writes the
 * single file-scope LineScript, which the fakes functions set up. Reads hand out queued bursts,
 * each followed by one quiet read that returns 0 and moves the fake clock on; after the bursts,
 * optional chatter fills every read. Writes are added to heard and passed to the hook, and a
 * vanishing card cuts them off at a byte budget. open clears the queue, so a test queues what the
 * card says after the line is opened.
 */
#include "fake_serialline.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "fakes.h"
#include "platform/serialline.h"

namespace {

// 38400 baud with a start and a stop bit.
constexpr long kLineBytesPerSecond = 3840;

struct LineScript {
    platform::LineError openError;
    bool refuseSettings = false;
    bool open = false;
    unsigned baud = 0;
    std::string device;
    std::string heard;
    // Bursts still to be read; each is followed by a quiet read.
    std::deque<std::string> bursts;
    // Set when a burst runs out, so the next read returns 0 before the next burst or any chatter
    // is served.
    bool quietPending = false;
    bool chatter = false;
    char chatterByte = 0;
    long chattered = 0;  // bytes of chatter read, for the clock
    bool vanishes = false;
    // Counted down by write only; reads fail once it reaches 0 while vanishes is set.
    size_t bytesBeforeVanishing = 0;
    std::function<void(const std::string&)> hook;
};

LineScript g_line;

class ScriptedLine final : public platform::SerialLine {
public:
    ~ScriptedLine() override { close(); }

    bool open(const std::string& device) override
    {
        // Recorded before the error check, so lastOpenedDevice reports a failed open too; error_
        // keeps the scripted cause for lastError.
        g_line.device = device;
        error_ = g_line.openError;
        if (error_.fault != platform::LineFault::None)
            return false;
        g_line.open = opened_ = true;
        g_line.bursts.clear();
        g_line.quietPending = false;
        return true;
    }

    bool configure(unsigned baud) override
    {
        // Refused when this object is not open or settings are scripted to fail; lineBaud then
        // keeps the earlier rate.
        if (!opened_ || g_line.refuseSettings) {
            error_ = {platform::LineFault::Failed, "Invalid argument", {}};
            return false;
        }
        g_line.baud = baud;
        return true;
    }

    int read(void* buffer, int count) override
    {
        if (!opened_ || count <= 0)
            return 0;
        error_ = {};
        // A card that has gone fails every read as hung up, at the cost of a quiet read's time.
        if (g_line.vanishes && g_line.bytesBeforeVanishing == 0) {
            error_ = {platform::LineFault::HungUp, "the line hung up", {}};
            fakes::advanceClock(std::chrono::milliseconds(count + 100));
            return 0;
        }
        if (!g_line.quietPending && !g_line.bursts.empty()) {
            std::string& burst = g_line.bursts.front();
            // A read of 4 from a 10-byte burst returns 4 and leaves 6; the quiet read comes only
            // after the burst's last byte.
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
            // The clock moves by the rounded-down total minus what was charged before, so rounding
            // loses no time: four 1-byte reads charge 0, 0, 0 and 1 ms.
            const long before = g_line.chattered * 1000 / kLineBytesPerSecond;
            g_line.chattered += count;
            fakes::advanceClock(std::chrono::milliseconds(g_line.chattered * 1000 / kLineBytesPerSecond - before));
            return count;
        }
        // A quiet read clears the pending quiet and charges count + 100 ms, so 356 ms for a
        // 256-byte read.
        g_line.quietPending = false;
        fakes::advanceClock(std::chrono::milliseconds(count + 100));
        return 0;
    }

    int write(const void* data, int count) override
    {
        if (!opened_ || count <= 0)
            return 0;
        error_ = {};
        if (g_line.vanishes) {
            if (g_line.bytesBeforeVanishing == 0) {
                error_ = {platform::LineFault::HungUp, "Input/output error", {}};
                return 0;
            }
            // With 5 bytes left, a write of 8 passes 5, returns 5 and reports HungUp; the next
            // write fails outright.
            if (static_cast<size_t>(count) > g_line.bytesBeforeVanishing) {
                error_ = {platform::LineFault::HungUp, "Input/output error", {}};
                count = static_cast<int>(g_line.bytesBeforeVanishing);
            }
            g_line.bytesBeforeVanishing -= static_cast<size_t>(count);
        }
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
        // Unread bursts and a pending quiet read are dropped; chatter, if set, goes on.
        g_line.bursts.clear();
        g_line.quietPending = false;
        return true;
    }

    bool close() override
    {
        // Clears the shared open flag only for a line this object opened; the destructor calls it
        // too.
        if (opened_)
            g_line.open = opened_ = false;
        return true;
    }

    bool isOpen() const override { return opened_; }

    platform::LineError lastError() const override { return error_; }

private:
    bool opened_ = false;
    platform::LineError error_;
};

}  // namespace

namespace platform {
std::unique_ptr<SerialLine> makeSerialLine() { return std::make_unique<ScriptedLine>(); }
}  // namespace platform

namespace fakes {
// Replaces the whole script, so heard, the hook and any vanishing are cleared as well.
void resetLine() { g_line = LineScript{}; }
void lineRefusesOpen(bool refuse)
{
    g_line.openError = refuse ? platform::LineError{platform::LineFault::Absent, "No such file or directory", {}}
                              : platform::LineError{};
}
void lineRefusesOpenWith(const platform::LineError& error) { g_line.openError = error; }
void cardVanishesAfter(size_t bytes)
{
    g_line.vanishes = true;
    g_line.bytesBeforeVanishing = bytes;
}
void lineRefusesSettings(bool refuse) { g_line.refuseSettings = refuse; }
void cardSays(const std::string& bytes)
{
    // An empty burst is skipped, so it brings no quiet read of its own.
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
}  // namespace fakes
