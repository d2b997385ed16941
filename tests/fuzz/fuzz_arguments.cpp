// The unattended command line, whatever a script passes: the arguments as the
// dialog takes them, and the client's own parser of an address text.
//
// Input: the arguments after the program's name, each ended by a zero byte (as
// in /proc/PID/cmdline); the whole input is also one address text.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>
#include <QTemporaryDir>

#include "serialcommsDlg.h"
#include "tftpclass.h"

namespace {

CSerialcommsDlg* g_dlg = nullptr;

// What the dialog must have accepted: four decimal numbers of 0 to 255, one
// to three digits each, joined by three dots, and nothing else.
bool IsStrictDottedQuad(const std::string& text, std::uint8_t octets[4])
{
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        size_t digits = 0;
        int value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            value = value * 10 + (text[at++] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        octets[part] = static_cast<std::uint8_t>(value);
        if (part < 3 && (at >= text.size() || text[at++] != '.'))
            return false;
    }
    return at == text.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QTemporaryDir configHome;
    qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
    static QApplication app(*argc, *argv);
    // Bound controls, as in a real start: the run checks the file name by
    // putting it through the File Name box.
    g_dlg = new CSerialcommsDlg(nullptr, {"avrellash"});
    g_dlg->initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The client's parser takes any text without reading or writing outside its buffer.
    CTftp tftp;
    tftp.ParseAddress(input.c_str());

    std::vector<std::string> args{"avrellash"};
    for (size_t start = 0; start < input.size() && args.size() < 8;) {
        size_t end = input.find('\0', start);
        if (end == std::string::npos)
            end = input.size();
        args.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    CSerialcommsDlg& dlg = *g_dlg;
    dlg.m_args = args;
    dlg.m_nExitCode = ExitCode::Completed;
    dlg.m_bSilent = 0;
    const std::uint8_t unset[4] = {7, 7, 7, 7};
    std::copy(unset, unset + 4, dlg.m_tftp.m_agentOctets);

    const bool accepted = dlg.ApplyCommandLine();
    const size_t count = args.size() - 1;
    std::uint8_t expected[4] = {};
    const bool answeredAlone =
        count == 1 && (args[1] == "--help" || args[1] == "-h" || args[1] == "--version" || args[1] == "-V" ||
                       args[1] == "--list-ports");
    if (answeredAlone) {
        // Answered on standard output, and the program ends with status 0.
        if (accepted || dlg.m_nExitCode != ExitCode::Completed)
            __builtin_trap();
    } else if (count != 3 && count != 4) {
        // A usage error ends the program with its own status.
        if (accepted != (count == 0) || (count != 0 && dlg.m_nExitCode != ExitCode::UsageError))
            __builtin_trap();
    } else if (IsStrictDottedQuad(args[3], expected)) {
        // A valid address is taken exactly: never another card's.
        if (!accepted || dlg.m_bSilent != 1 || !std::equal(expected, expected + 4, dlg.m_tftp.m_agentOctets) ||
            dlg.m_szArgFileName != args[2])
            __builtin_trap();
    } else {
        // Anything else is refused before a packet could be sent, and the octets stay as they were.
        if (accepted || dlg.m_nExitCode != ExitCode::NetworkProblem ||
            !std::equal(unset, unset + 4, dlg.m_tftp.m_agentOctets))
            __builtin_trap();
    }
    // The end the dialog asked for is not wanted here; the next input starts afresh.
    QCoreApplication::removePostedEvents(&dlg);
    return 0;
}
