#pragma once
// SIGTERM, SIGINT and SIGHUP (a logout, Ctrl-C, a script's kill) become one
// call on the user-interface thread, so the program ends the way CLOSE ends
// it: the job unwinds at its next cancel test, the settings are saved whole,
// and no file is left half-written. A signal handler itself may do next to
// nothing safely, so it only writes the signal's number into a pipe that the
// event loop watches (the self-pipe pattern).
#include <functional>
#include <memory>
#include <string>

class QDialog;

namespace platform {

class TerminationSignals {
public:
    // handler runs on the user-interface thread, from the event loop (also from
    // a job's pump), once for the first signal; later ones are ignored, as the
    // program is already on its way out. Every modal box shown from then on
    // (nobody is there to answer it) is closed at once, except the window given.
    TerminationSignals(QDialog* window, std::function<void(int signal)> handler);
    // Restores the dispositions the signals had before, or, once one of them
    // has come, leaves them ignored for the rest of the program's exit.
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // "SIGTERM", "SIGINT" or "SIGHUP"; "signal N" for any other.
    static std::string name(int signal);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
