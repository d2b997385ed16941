#pragma once
// What the process arguments ask for, how the process ends, and the texts the
// command line prints. main() and the dialog decide the command line here
// alone, so a start without a window and a start with one read it alike.
#include <cstdio>
#include <string>
#include <vector>

// How the process ends, for the scripts that start it unattended.
namespace ExitCode {
inline constexpr int Completed = 0;
inline constexpr int AgentSilent = 1;     // no answer to the pings before a stage
inline constexpr int FileProblem = 2;     // name, open, length or read of the local file
inline constexpr int NetworkProblem = 3;  // address, socket, send, ERROR packet or lost replies
inline constexpr int UsageError = 64;     // wrong number of arguments (sysexits' EX_USAGE)
inline constexpr int NoDisplay = 69;      // an interactive start with no display (EX_UNAVAILABLE)
// Ended by SIGTERM, SIGINT or SIGHUP: 128 + the signal's number, as a shell reports a signal.
inline constexpr int SignalBase = 128;
}  // namespace ExitCode

inline constexpr const char* kUsageText =
    "Wrong number of arguments!\nUsage: avrellash <filetype> <filename> <IP address> <silent>(optional)";

// Values of the dialog's m_nTransferMode (profile key "mode"); an unattended run is always Tftp.
namespace TransferMode {
inline constexpr int Serial = 0;
inline constexpr int Tftp = 1;
}  // namespace TransferMode

// Values of the dialog's m_nFileType (profile key "type"): the File Type
// list's indexes, and what the first argument of an unattended run names.
namespace FileType {
inline constexpr int Image = 0;
inline constexpr int Config = 1;
}  // namespace FileType

// COM 1 to COM 8: the COM Port list's entries and the ports --list-ports shows.
inline constexpr int kComPorts = 8;

struct CommandLine {
    enum class Kind {
        Interactive,  // no arguments: the window
        Unattended,   // three or four arguments: one TFTP upgrade, then the end
        Help,         // --help, -h
        Version,      // --version, -V
        ListPorts,    // --list-ports
        UsageError,   // any other count or form
    };
    Kind kind = Kind::Interactive;
    // Unattended only, exactly as given.
    std::string fileType;
    std::string fileName;
    std::string address;
    std::string mode;  // the fourth argument, "verbose" when there is none
};

// args: the process arguments, program name first.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// True for the kinds that are answered on standard output without a window.
bool AnsweredWithoutWindow(const CommandLine& commandLine);

// Prints the answer of --help, --version or --list-ports to `out` and returns
// the exit status; any other kind prints nothing and returns UsageError.
int AnswerWithoutWindow(const CommandLine& commandLine, std::FILE* out);

// The usage error's text, on standard error.
void PrintUsageError();

// "Corvane 1.0.5".
std::string VersionText();
