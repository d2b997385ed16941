// The settings remembered between runs, and the file a job sends: its length and CRC32 boxes.
#include <cstdio>
#include <string>
#include <vector>

#include "serialcommsDlg.h"
#include "platform/profile.h"

namespace {

const char* const kSection = "Settings";
const char* const kKeyPort = "port";
const char* const kKeyMode = "mode";
const char* const kKeyType = "type";
const char* const kKeyAddress[4] = {"ip0", "ip1", "ip2", "ip3"};
const char* const kKeyPath = "path";

const char* const kNoFileSelected = "\\no file selected\\";

constexpr int kTrailerSize = 4;
// The first trailer byte of a file too short (or too unreadable) to have one:
// the digit zero, so the box shows 30000000 rather than a checksum of zeros
// that a real image could carry.
constexpr unsigned char kUnreadableMark = 0x30;

enum SeekOrigin { FromStart = 0, FromEnd = 2 };

}  // namespace

// Range checks are left to the start-up, which maps every value the lists do
// not offer to their first entry.
void CSerialcommsDlg::LoadSettings()
{
    const std::string problem = platform::ProfileReadProblem();
    m_bProfileUnreadable = !problem.empty();
    if (m_bProfileUnreadable)
        std::fprintf(stderr, "avrellash: %s; using the default settings, the file is left as it is\n", problem.c_str());
    m_serial.m_nComPort = platform::GetProfileInt(kSection, kKeyPort, 0);
    m_nTransferMode = platform::GetProfileInt(kSection, kKeyMode, TransferMode::Serial);
    m_nFileType = platform::GetProfileInt(kSection, kKeyType, FileType::Image);
    for (int i = 0; i < 4; ++i)
        m_tftp.m_agentOctets[i] = static_cast<std::uint8_t>(platform::GetProfileInt(kSection, kKeyAddress[i], 0) & 0xFF);
    std::string path = platform::GetProfileString(kSection, kKeyPath);
    m_strPath = path.empty() ? kNoFileSelected : path;
}

// Only image paths are remembered: a configuration file or the placeholder in
// the File Name box leaves the stored path as it was. All keys go in one save,
// so another instance closing at the same moment cannot mix its keys into
// ours. A failed save only says so on stderr; the next run simply finds the
// earlier settings.
void CSerialcommsDlg::SaveSettings()
{
    std::vector<platform::ProfileEntry> entries = {
        {kKeyPort, std::to_string(m_serial.m_nComPort)},
        {kKeyMode, std::to_string(m_nTransferMode)},
        {kKeyType, std::to_string(m_nFileType)},
    };
    for (int i = 0; i < 4; ++i)
        entries.push_back({kKeyAddress[i], std::to_string(m_tftp.m_agentOctets[i])});
    m_strPath = m_editFileName.text();
    if (m_strPath.find(".bin") != std::string::npos)
        entries.push_back({kKeyPath, m_strPath});
    std::string reason;
    // An unreadable profile was already reported at the start, with the
    // promise that it stays as it is.
    if (!platform::WriteProfileSection(kSection, entries, &reason) && !m_bProfileUnreadable)
        std::fprintf(stderr, "avrellash: settings not saved: %s\n", reason.c_str());
}

CSerialcommsDlg::FileCheck CSerialcommsDlg::OpenFileToSend(const std::string& strPath, int nBlockSize, int nShortest)
{
    if (m_file.Open(strPath.c_str()) == 0)
        return FileCheck::NotOpened;
    m_nFileLength = m_file.GetLength(m_bSilent);
    std::snprintf(m_szFileLength, sizeof m_szFileLength, "%d bytes", m_nFileLength);
    m_editFileLength.setText(m_szFileLength);
    if (m_nFileLength == 0)
        return FileCheck::Empty;
    if (m_nFileLength < nShortest)
        return FileCheck::TooShort;
    ReadCrcTrailer();
    m_editCrc.setText(m_szCrc);
    m_nBlocks = m_nFileLength / nBlockSize;
    m_nRemainder = m_nFileLength % nBlockSize;
    return FileCheck::Ready;
}

// The image's own CRC-32 is its last four bytes; they are shown as they stand
// in the file, and nothing is computed. The file is left at its start.
void CSerialcommsDlg::ReadCrcTrailer()
{
    unsigned char trailer[kTrailerSize] = {};
    bool bReadable = m_file.Seek(FromStart, 0) != -1 && m_file.Seek(FromEnd, 0) != -1 &&
                     m_file.Seek(FromEnd, -kTrailerSize) != -1;
    // A failed read (-1) has read nothing, just like an empty one.
    bReadable = bReadable && m_file.Read(trailer, kTrailerSize, m_bSilent != 0) > 0;
    if (m_file.Seek(FromStart, 0) == -1 || !bReadable)
        trailer[0] = kUnreadableMark;
    std::snprintf(m_szCrc, sizeof m_szCrc, "%2.2X%2.2X%2.2X%2.2X", trailer[0], trailer[1], trailer[2], trailer[3]);
}
