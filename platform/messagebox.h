#pragma once
// Modal error boxes and the file-open dialog. Every box has the caption
// "Error", the error icon and an OK button only.
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Dialog;

// False when nobody can see a window (Qt's offscreen platform): a box would
// then wait for an OK that never comes, so its text goes to standard error.
bool hasDisplay();

// Shows a modal error box owned by the given window and returns after OK.
void errorBox(Dialog* owner, const std::string& text);

// The same without an owner: the main window stays enabled behind it.
void errorBoxUnowned(const std::string& text);

// One line on standard error for the script that started an unattended run,
// "avrellash: " first; line breaks in the text become spaces.
void tellScript(const std::string& text);

// A modal file-open dialog. Each filter reads like "Binary Files (*.bin)":
// the patterns in brackets select what is listed; the first is preselected.
// Returns the full path chosen, or nothing when the user cancels. A name typed
// without an extension gets defaultExtension.
std::optional<std::string> chooseFileToOpen(Dialog* owner, const std::vector<std::string>& filters,
                                            const std::string& defaultExtension);

}  // namespace platform
