// The command line: what the arguments ask for, and the answers that need no window.
#include "commandline.h"

#include <algorithm>

#include "platform/profile.h"
#include "platform/serialdevices.h"
#include "SerialPort.h"

namespace {

// The text ends mid-sentence at "Here that file is"; AnswerWithoutWindow prints the settings
// file's path, indented by two spaces, right after it.
const char* const kHelpText =
    "Usage: avrellash\n"
    "       avrellash <filetype> <filename> <IP address> [silent]\n"
    "       avrellash --list-ports | --help | --version\n"
    "\n"
    "Upgrades the firmware or the configuration of a power-management network\n"
    "card over a serial line (RS-232) or over the network (TFTP). Without\n"
    "arguments it opens its window; with three or four it upgrades one agent\n"
    "over TFTP unattended and ends by itself.\n"
    "\n"
    "Arguments of an unattended upgrade:\n"
    "  filetype     a text containing \"image\" or \"config\": the file is written\n"
    "               to the agent as image.bin or config.bin; anything else keeps\n"
    "               the stored type\n"
    "  filename     the file to send; its name must contain .bin or .cfg\n"
    "  IP address   the agent's address: four numbers of 0 to 255 joined by dots\n"
    "  silent       optional: start the window minimised\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and end\n"
    "  -V, --version  show the version and end\n"
    "  --list-ports   show the device each COM port opens and the serial\n"
    "                 devices present, and end\n"
    "\n"
    "Exit status:\n"
    "  0   the file was sent and the card is finishing the upgrade (and after\n"
    "      --help, --version and --list-ports)\n"
    "  1   the agent did not answer the ping within 20 seconds\n"
    "  2   a problem with the local file: name without .bin/.cfg, missing,\n"
    "      empty or unreadable\n"
    "  3   a problem with the network or the transfer: address, socket, send,\n"
    "      an ERROR from the agent, lost replies\n"
    "  64  wrong number or form of arguments\n"
    "  69  started without arguments and without a display\n"
    "  129, 130, 143  ended by SIGHUP, SIGINT or SIGTERM (128 + the signal)\n"
    "\n"
    "Settings live in ${XDG_CONFIG_HOME:-~/.config}/avrellash.INI, section\n"
    "[Settings] (port, mode, type, ip0 to ip3, path), and section [Ports] for\n"
    "the device of a COM port (COM1=/dev/ttyUSB0). Here that file is\n";

// Prints two tables. The first gives each of COM 1 to kComPorts with the device it resolves to,
// whether that came from the [Ports] section or the default, and the device's status. The second
// gives the by-id links and then the devices present, with their access.
void ListPorts(std::FILE* out)
{
    struct Row {
        std::string device;
        bool fromProfile;
        platform::DeviceStatus status;
    };
    // Rows are gathered first so the device column can be padded to the longest path before any
    // row is printed; for example, /dev/ttyS0 (10 characters) and /dev/ttyUSB0 (12) give a width
    // of 12.
    std::vector<Row> rows;
    std::size_t width = 0;
    for (int port = 1; port <= kComPorts; ++port) {
        const std::string device = CSerialPort::DevicePath(port);
        rows.push_back({device, CSerialPort::DeviceNamedInProfile(port), platform::serialDeviceStatus(device)});
        width = std::max(width, device.size());
    }
    std::fprintf(out, "COM ports (settings: %s):\n", platform::profilePath().c_str());
    for (int port = 1; port <= kComPorts; ++port) {
        const Row& row = rows[port - 1];
        const std::string state = platform::statusText(row.status);
        // The width for %-*s must be passed as an int, hence the cast from size_t.
        std::fprintf(out, "  COM %d  %-*s  %-9s  %s\n", port, static_cast<int>(width), row.device.c_str(),
                     row.fromProfile ? "[Ports]" : "default", state.c_str());
    }

    std::fprintf(out, "\nSerial devices present:\n");
    const auto links = platform::stableSerialLinks();
    const auto devices = platform::presentSerialDevices();
    for (const auto& link : links)
        std::fprintf(out, "  %s -> %s\n", link.link.c_str(), link.target.c_str());
    // The width is worked out again for the second table from the present devices alone; the link
    // lines are not padded.
    width = 0;
    for (const auto& device : devices)
        width = std::max(width, device.device.size());
    for (const auto& device : devices)
        std::fprintf(out, "  %-*s  %s\n", static_cast<int>(width), device.device.c_str(),
                     platform::accessText(device.status).c_str());
    // "none" appears only when there are neither links nor devices; either one alone suppresses
    // it.
    if (links.empty() && devices.empty())
        std::fprintf(out, "  none\n");
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args)
{
    CommandLine result;
    // args[0] is the program name, so count is the number of real arguments; an empty vector is
    // read like no arguments and gives Interactive.
    const std::size_t count = args.empty() ? 0 : args.size() - 1;
    if (count == 0)
        return result;
    // A single argument can only be an option: any other single word, such as a file name alone,
    // is a usage error.
    if (count == 1) {
        const std::string& option = args[1];
        if (option == "--help" || option == "-h")
            result.kind = CommandLine::Kind::Help;
        else if (option == "--version" || option == "-V")
            result.kind = CommandLine::Kind::Version;
        else if (option == "--list-ports")
            result.kind = CommandLine::Kind::ListPorts;
        else
            result.kind = CommandLine::Kind::UsageError;
        return result;
    }
    // Two arguments, or five or more, are a usage error.
    if (count != 3 && count != 4) {
        result.kind = CommandLine::Kind::UsageError;
        return result;
    }
    // The three or four arguments are stored as given; nothing here checks their form.
    result.kind = CommandLine::Kind::Unattended;
    result.fileType = args[1];
    result.fileName = args[2];
    result.address = args[3];
    result.mode = count == 4 ? args[4] : "verbose";
    return result;
}

bool AnsweredWithoutWindow(const CommandLine& commandLine)
{
    using Kind = CommandLine::Kind;
    return commandLine.kind == Kind::Help || commandLine.kind == Kind::Version ||
           commandLine.kind == Kind::ListPorts;
}

int AnswerWithoutWindow(const CommandLine& commandLine, std::FILE* out)
{
    switch (commandLine.kind) {
    case CommandLine::Kind::Help:
        std::fprintf(out, "%s  %s\n\nSee avrellash(1) for more.\n", kHelpText, platform::profilePath().c_str());
        break;
    case CommandLine::Kind::Version:
        std::fprintf(out, "%s\n", VersionText().c_str());
        break;
    case CommandLine::Kind::ListPorts:
        ListPorts(out);
        break;
    default:
        return ExitCode::UsageError;
    }
    // The answer is flushed before the exit status is returned to the caller.
    std::fflush(out);
    return ExitCode::Completed;
}

// This always goes to standard error, whatever stream AnswerWithoutWindow was given.
void PrintUsageError() { std::fprintf(stderr, "%s\n", kUsageText); }

std::string VersionText() { return std::string("Corvane ") + CORVANE_VERSION; }
