#pragma once
// Steering for the fake platform services. A test links the fakes it needs in
// place of the real implementations and drives them from here.
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

// --- clock: pauses only move time forward, so minutes pass in microseconds.
void resetClock(std::time_t start = 1'700'000'000);
void advanceClock(std::chrono::milliseconds step);
std::int64_t clockMillis();  // fake time since resetClock
std::int64_t pausedMillis();  // total of all pauses since resetClock

// --- message pump
void resetPump();
int pumpCount();
// Sets g_bCancel at the n-th pump from now (1 = the next one).
void cancelAtPump(int n);
// Runs at every pump, after the cancel rule; gets the pump's number.
void onPump(std::function<void(int)> hook);

// --- message boxes and the file dialog
struct ShownBox {
    std::string text;
    bool owned;
};
void resetBoxes();
const std::vector<ShownBox>& shownBoxes();
std::vector<std::string> shownTexts();
// The lines an unattended run wrote for its script instead of boxes, "avrellash: " first.
const std::vector<std::string>& scriptLines();
// The answer of the next file-open dialog; nothing = the user cancels.
void answerNextFileDialog(std::optional<std::string> path);
int fileDialogsShown();

}  // namespace fakes
