// The settings remembered between runs, and the CRC32 box of the file to send.
#include <cstdio>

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
    m_serial.m_nComPort = platform::GetProfileInt(kSection, kKeyPort, 0);
    m_nTransferMode = platform::GetProfileInt(kSection, kKeyMode, 0);
    m_nFileType = platform::GetProfileInt(kSection, kKeyType, 0);
    for (int i = 0; i < 4; ++i)
        m_tftp.m_agentOctets[i] = static_cast<std::uint8_t>(platform::GetProfileInt(kSection, kKeyAddress[i], 0) & 0xFF);
    std::string path = platform::GetProfileString(kSection, kKeyPath);
    m_strPath = path.empty() ? kNoFileSelected : path;
}

// Only image paths are remembered: a configuration file or the placeholder in
// the File Name box leaves the stored path as it was. Failed writes are not
// reported; the next run simply finds the earlier settings.
void CSerialcommsDlg::SaveSettings()
{
    platform::WriteProfileInt(kSection, kKeyPort, m_serial.m_nComPort);
    platform::WriteProfileInt(kSection, kKeyMode, m_nTransferMode);
    platform::WriteProfileInt(kSection, kKeyType, m_nFileType);
    for (int i = 0; i < 4; ++i)
        platform::WriteProfileInt(kSection, kKeyAddress[i], m_tftp.m_agentOctets[i]);
    m_strPath = m_editFileName.text();
    if (m_strPath.find(".bin") != std::string::npos)
        platform::WriteProfileString(kSection, kKeyPath, m_strPath);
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
