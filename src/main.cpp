#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <QApplication>
#include <QIcon>

#include "commandline.h"
#include "platform/qt/display.h"
#include "platform/qt/toolkitmessages.h"
#include "serialcomms.h"

namespace {

std::string_view variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool headlessPlatformChosen()
{
    const std::string_view platform = variable("QT_QPA_PLATFORM");
    return platform == "offscreen" || platform == "minimal";
}

// An unattended run must run wherever a script starts it: on the desktop it
// shows its window; with a display that is named but cannot be reached, or
// none at all, it goes on without one instead of aborting in the toolkit.
void chooseUnattendedPlatform()
{
    if (headlessPlatformChosen())
        return;
    std::string platforms = platform::reachableWindowPlatforms();
    platforms += platforms.empty() ? "offscreen" : ";offscreen";
    setenv("QT_QPA_PLATFORM", platforms.c_str(), 1);
}

std::string whyNoDisplay()
{
    std::string named;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (variable(name).empty())
            continue;
        named += named.empty() ? "" : " and ";
        named += std::string(name) + "=" + std::string(variable(name));
    }
    if (named.empty())
        return "neither DISPLAY nor WAYLAND_DISPLAY is set";
    return named + " cannot be reached";
}

// The window opens only on a display that answers; the toolkit would abort
// the process on one that does not, so the platforms that cannot are dropped.
bool chooseWindowPlatform()
{
    if (headlessPlatformChosen())
        return true;
    const std::string platforms = platform::reachableWindowPlatforms();
    if (platforms.empty())
        return false;
    setenv("QT_QPA_PLATFORM", platforms.c_str(), 1);
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    // Status lines go to whatever the script connected: a pipe whose reader
    // has gone must give a failed write, not end the run between the upload
    // and the checker request.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv, argv + argc);
    const CommandLine commandLine = ParseCommandLine(args);

    // --help, --version and --list-ports answer on standard output and need
    // no display, so they work over SSH and in a package's tests alike.
    if (AnsweredWithoutWindow(commandLine))
        return AnswerWithoutWindow(commandLine, stdout);

    if (commandLine.kind == CommandLine::Kind::Unattended) {
        chooseUnattendedPlatform();
        platform::quietToolkitMessages();
    } else if (!chooseWindowPlatform()) {
        if (commandLine.kind == CommandLine::Kind::Interactive) {
            std::fprintf(stderr,
                         "avrellash: no display (%s), so the window cannot open; for an unattended upgrade "
                         "give the arguments below.\n%s\n",
                         whyNoDisplay().c_str(), kUsageText);
            return ExitCode::NoDisplay;
        }
        PrintUsageError();
        return ExitCode::UsageError;
    }

    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(":/icon.png"));
    return CSerialcommsApp().InitInstance(args);
}
