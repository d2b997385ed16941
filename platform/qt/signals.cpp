#include "platform/qt/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

namespace platform {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end, for the handler; -1 while nobody listens.
volatile sig_atomic_t g_writeEnd = -1;

void writeSignalNumber(int signal)
{
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe already holds signals that have not been seen: one more adds nothing.
    [[maybe_unused]] const ssize_t written = write(g_writeEnd, &number, 1);
    errno = savedErrno;
}

// Once the program is ending nobody is there to answer a box: one left open
// would keep the process alive until someone clicks OK.
class BoxCloser : public QObject {
public:
    explicit BoxCloser(QDialog* window) : window_(window) {}

    void closeOpenBoxes()
    {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QDialog*>(widget); box && box != window_ && box->isVisible())
                QTimer::singleShot(0, box, &QDialog::reject);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            if (auto* box = qobject_cast<QDialog*>(watched); box && box != window_ && box->isWindow())
                QTimer::singleShot(0, box, &QDialog::reject);
        return false;
    }

private:
    QPointer<QDialog> window_;
};

}  // namespace

struct TerminationSignals::State {
    int readEnd = -1;
    int writeEnd = -1;
    struct sigaction previous[std::size(kSignals)] = {};
    bool installed[std::size(kSignals)] = {};
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<BoxCloser> boxCloser;
    bool seen = false;
};

TerminationSignals::TerminationSignals(QDialog* window, std::function<void(int signal)> handler)
    : state_(std::make_unique<State>())
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;  // the signals keep their default action and simply end the process
    state_->readEnd = ends[0];
    state_->writeEnd = ends[1];
    g_writeEnd = ends[1];

    state_->boxCloser = std::make_unique<BoxCloser>(window);
    state_->notifier = std::make_unique<QSocketNotifier>(state_->readEnd, QSocketNotifier::Read);
    State* state = state_.get();
    QObject::connect(state->notifier.get(), &QSocketNotifier::activated, state->notifier.get(),
                     [state, handler = std::move(handler)] {
                         unsigned char number = 0;
                         if (read(state->readEnd, &number, 1) != 1 || state->seen)
                             return;
                         state->seen = true;
                         qApp->installEventFilter(state->boxCloser.get());
                         handler(number);
                         state->boxCloser->closeOpenBoxes();
                     });

    struct sigaction action = {};
    action.sa_handler = writeSignalNumber;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls carry on; the event loop sees the pipe.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        state_->installed[i] = sigaction(kSignals[i], &action, &state_->previous[i]) == 0;
}

TerminationSignals::~TerminationSignals()
{
    // Once a signal has started the end, a second one must not cut it short
    // (the rest is the program's own exit): it is ignored from here on.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i)
        if (state_->installed[i])
            sigaction(kSignals[i], state_->seen ? &ignore : &state_->previous[i], nullptr);
    if (state_->boxCloser)
        qApp->removeEventFilter(state_->boxCloser.get());
    state_->notifier.reset();
    g_writeEnd = -1;
    if (state_->readEnd >= 0) {
        close(state_->readEnd);
        close(state_->writeEnd);
    }
}

std::string TerminationSignals::name(int signal)
{
    switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
    }
}

}  // namespace platform
