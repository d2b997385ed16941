#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QIcon>

#include "serialcomms.h"
#include "serialcommsDlg.h"

namespace {

bool isSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

bool displayAvailable() { return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || isSet("QT_QPA_PLATFORM"); }

}  // namespace

int main(int argc, char* argv[])
{
    const std::vector<std::string> args(argv, argv + argc);
    const int count = argc - 1;
    const bool unattended = count == 3 || count == 4;

    if (!displayAvailable()) {
        if (count == 0) {
            std::fprintf(stderr,
                         "avrellash: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window "
                         "cannot open; for an unattended upgrade give the arguments below.\n%s\n",
                         kUsageText);
            return ExitCode::NoDisplay;
        }
        if (!unattended) {
            std::fprintf(stderr, "%s\n", kUsageText);
            return ExitCode::UsageError;
        }
        // Over SSH, from cron or from a fleet tool: the job runs in a window nobody sees.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(":/icon.png"));
    return CSerialcommsApp().InitInstance(args);
}
