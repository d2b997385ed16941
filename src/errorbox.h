#pragma once
// The error boxes of the steps an unattended run takes too. Nobody is there
// to press OK in such a run (bSilent), yet the script that started it must
// learn why it failed: instead of the box, its text goes to standard error as
// one line (platform::tellScript), followed by the system's reason when there
// is one. The window shows the box alone.
#include <string>

namespace platform {
class Dialog;
}

// A box owned by the window (platform::errorBox).
void ShowErrorBox(platform::Dialog* pOwner, const std::string& text, bool bSilent, const std::string& reason = {});
// A box without an owner (platform::errorBoxUnowned): the window stays usable behind it.
void ShowErrorBoxUnowned(const std::string& text, bool bSilent, const std::string& reason = {});
