/*
 * Records what the program would show instead of showing it. Error boxes and script lines go into
 * file-local lists that tests read back through the fakes functions. File-open dialogs take
 * answers the test queued beforehand, first in, first out. resetBoxes empties the lists, the
 * answers and the dialog count.
 */
#include "platform/messagebox.h"
#include "fakes.h"

#include <deque>

namespace {
std::vector<fakes::ShownBox> g_boxes;
std::vector<std::string> g_scriptLines;
std::deque<std::optional<std::string>> g_fileAnswers;
int g_fileDialogs = 0;
}  // namespace

namespace fakes {
void resetBoxes()
{
    g_boxes.clear();
    g_scriptLines.clear();
    g_fileAnswers.clear();
    g_fileDialogs = 0;
}
const std::vector<ShownBox>& shownBoxes() { return g_boxes; }
std::vector<std::string> shownTexts()
{
    std::vector<std::string> texts;
    for (const auto& box : g_boxes)
        texts.push_back(box.text);
    return texts;
}
const std::vector<std::string>& scriptLines() { return g_scriptLines; }
void answerNextFileDialog(std::optional<std::string> path) { g_fileAnswers.push_back(std::move(path)); }
int fileDialogsShown() { return g_fileDialogs; }
}  // namespace fakes

namespace platform {
bool hasDisplay() { return true; }
// owned is true here and false for errorBoxUnowned; the owning dialog itself is not kept.
void errorBox(Dialog*, const std::string& text) { g_boxes.push_back({text, true}); }
void errorBoxUnowned(const std::string& text) { g_boxes.push_back({text, false}); }
void tellScript(const std::string& text) { g_scriptLines.push_back("avrellash: " + text); }
std::optional<std::string> chooseFileToOpen(Dialog*, const std::vector<std::string>&, const std::string&)
{
    ++g_fileDialogs;
    // With no answer queued the dialog counts as cancelled, but it is still added to
    // fileDialogsShown.
    if (g_fileAnswers.empty())
        return std::nullopt;
    auto answer = g_fileAnswers.front();
    g_fileAnswers.pop_front();
    return answer;
}
}  // namespace platform
