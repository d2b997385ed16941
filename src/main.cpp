#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <QApplication>
#include <QIcon>

#include "serialcomms.h"
#include "serialcommsDlg.h"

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

bool displayNamed() { return !variable("DISPLAY").empty() || !variable("WAYLAND_DISPLAY").empty(); }

// An unattended run must run wherever a script starts it: on the desktop it
// shows its window; with a display that is named but cannot be reached, or
// none at all, it goes on without one instead of aborting in the toolkit.
void chooseUnattendedPlatform()
{
    if (headlessPlatformChosen())
        return;
    std::string platforms;
    if (!variable("WAYLAND_DISPLAY").empty())
        platforms += "wayland;";
    if (!variable("DISPLAY").empty())
        platforms += "xcb;";
    platforms += "offscreen";
    setenv("QT_QPA_PLATFORM", platforms.c_str(), 1);
}

}  // namespace

int main(int argc, char* argv[])
{
    const std::vector<std::string> args(argv, argv + argc);
    const int count = argc - 1;
    const bool unattended = count == 3 || count == 4;

    if (unattended) {
        chooseUnattendedPlatform();
    } else if (!displayNamed() && !headlessPlatformChosen()) {
        if (count == 0) {
            std::fprintf(stderr,
                         "avrellash: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window "
                         "cannot open; for an unattended upgrade give the arguments below.\n%s\n",
                         kUsageText);
            return ExitCode::NoDisplay;
        }
        std::fprintf(stderr, "%s\n", kUsageText);
        return ExitCode::UsageError;
    }

    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(":/icon.png"));
    return CSerialcommsApp().InitInstance(args);
}
