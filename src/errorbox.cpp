/*
 * Sends an error either to a box or, in a silent run, to a single line on standard error for the
 * calling script; only that line carries the system's reason.
 */
#include "errorbox.h"

#include "platform/messagebox.h"

namespace {

std::string ScriptLine(const std::string& text, const std::string& reason)
{
    // For example, "file read failed" with the reason "Permission denied" becomes "file read
    // failed: Permission denied"; an empty reason leaves the text alone.
    return reason.empty() ? text : text + ": " + reason;
}

}  // namespace

void ShowErrorBox(platform::Dialog* pOwner, const std::string& text, bool bSilent, const std::string& reason)
{
    if (bSilent)
        platform::tellScript(ScriptLine(text, reason));
    else
        platform::errorBox(pOwner, text);
}

void ShowErrorBoxUnowned(const std::string& text, bool bSilent, const std::string& reason)
{
    if (bSilent)
        platform::tellScript(ScriptLine(text, reason));
    else
        platform::errorBoxUnowned(text);
}
