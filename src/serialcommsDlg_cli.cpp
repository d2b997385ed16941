// The command line as the window applies it: three or four arguments preset
// the job of an unattended run, and the dialog starts it by itself.
#include <cstdio>
#include <string_view>

#include "platform/messagebox.h"
#include "serialcommsDlg.h"

namespace {

// Exactly four decimal numbers of 0 to 255 joined by three dots. A typo must
// never reach another card: ".300" would otherwise be taken as ".44".
bool IsDottedQuad(std::string_view text)
{
    int parts = 0;
    while (true) {
        size_t digits = 0;
        int value = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            value = value * 10 + (text[digits] - '0');
            if (++digits > 3)
                return false;
        }
        if (digits == 0 || value > 255)
            return false;
        ++parts;
        text.remove_prefix(digits);
        if (parts == 4)
            return text.empty();
        if (text.empty() || text.front() != '.')
            return false;
        text.remove_prefix(1);
    }
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

bool CSerialcommsDlg::ApplyCommandLine()
{
    const CommandLine commandLine = ParseCommandLine(m_args);
    if (commandLine.kind == CommandLine::Kind::Interactive)
        return true;
    if (AnsweredWithoutWindow(commandLine)) {
        // main() answers these before any window exists; a window started
        // with them answers the same way and ends.
        m_nExitCode = AnswerWithoutWindow(commandLine, stdout);
        EndProgram();
        return false;
    }
    if (commandLine.kind == CommandLine::Kind::UsageError) {
        // A script must never read a usage error as a completed upgrade.
        PrintUsageError();
        if (platform::hasDisplay())
            platform::errorBox(this, kUsageText);
        minimise();
        m_nExitCode = ExitCode::UsageError;
        EndProgram();
        return false;
    }

    m_szArgFileType = commandLine.fileType;
    m_szArgFileName = commandLine.fileName;
    m_szArgAddress = commandLine.address;
    m_szArgMode = commandLine.mode;
    m_bSilent = 1;
    m_nTransferMode = TransferMode::Tftp;
    if (Contains(m_szArgFileType, "image")) {
        m_nFileType = FileType::Image;
    } else if (Contains(m_szArgFileType, "config")) {
        m_nFileType = FileType::Config;
    } else {
        // Not an error, but a script that wrote "Image" must see what is sent
        // instead. The list selects "Config.bin" for a stored Config, else "Image.bin".
        platform::tellScript(Format("file type \"%s\" not recognised; sending as %s (stored setting)",
                                    m_szArgFileType.c_str(), m_nFileType == FileType::Config ? "config.bin" : "image.bin"));
    }
    m_strPath = m_szArgFileName;

    if (!IsDottedQuad(m_szArgAddress)) {
        platform::tellScript("Not a valid IP address: " + m_szArgAddress);
        m_nExitCode = ExitCode::NetworkProblem;
        EndProgram();
        return false;
    }
    m_tftp.ParseAddress(m_szArgAddress.c_str());

    // The job takes the file's name from the File Name box. A name the box
    // cannot give back byte for byte would send another file, or none.
    m_editFileName.setText(m_strPath);
    if (m_editFileName.text() != m_strPath) {
        constexpr int kShown = 200;
        const bool bCut = m_strPath.size() > static_cast<size_t>(kShown);
        platform::tellScript(Format("%.*s%s: the file name cannot be kept exactly (%zu bytes); nothing was sent",
                                    kShown, m_strPath.c_str(), bCut ? "..." : "", m_strPath.size()));
        m_nExitCode = ExitCode::FileProblem;
        EndProgram();
        return false;
    }
    return true;
}
