#pragma once
// The single thread's view of the user interface while a job runs: jobs drain
// the event queue between steps so the window stays alive, then look at the
// cancel flag that the dialog's close handling sets.

// 1 once the dialog's close handling has run; job loops stop when they see it.
extern int g_bCancel;

// Dispatches every queued event, then returns. Handlers of the dialog may run
// nested inside it, CLOSE among them.
void PumpMessages();

// As PumpMessages, but only when the last pass is a few milliseconds old:
// a transfer that looks at the window between packets then spends its time
// on the wire, while CLOSE and the progress bar are still served well within
// the 50 ms an operator notices.
void PumpMessagesWhenDue();
