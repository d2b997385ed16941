#pragma once
// What the toolkit says on standard error in an unattended run.

namespace platform {

// From now on the toolkit's debug, information and warning messages are
// dropped: a script reads standard error as the program's own account of the
// run, and notes such as "XDG_RUNTIME_DIR not set" (every run from cron) are
// nothing it can act on. Critical and fatal messages still go out, prefixed
// with the program's name. Someone asking for the toolkit's diagnostics
// (QT_LOGGING_RULES, QT_DEBUG_PLUGINS) gets them all as usual.
void quietToolkitMessages();

}  // namespace platform
