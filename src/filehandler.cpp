#include "filehandler.h"

#include <climits>

#include "errorbox.h"

namespace {

constexpr int kNoFile = 0;

void report(const char* pszText, bool bSilent)
{
    ShowErrorBoxUnowned(pszText, bSilent);
}

}  // namespace

CFileHandler::CFileHandler() : m_hFile(kNoFile) {}

CFileHandler::~CFileHandler() = default;

int CFileHandler::Open(const char* pszPath)
{
    m_strOpenError.clear();
    if (pszPath == nullptr)
        return 0;
    const int fd = platform::openFileForReading(pszPath, m_opened, m_strOpenError);
    if (fd == -1)
        return 0;
    m_strOpenedPath = pszPath;
    m_hFile = fd;
    return fd;
}

bool CFileHandler::ChangedSinceOpen() const
{
    platform::FileIdentity open, named;
    if (m_hFile == kNoFile || !platform::identityOf(m_hFile, open) ||
        !platform::identityOfPath(m_strOpenedPath, named))
        return true;
    return !(open == m_opened) || named.device != open.device || named.inode != open.inode;
}

bool CFileHandler::Close()
{
    if (m_hFile == kNoFile)
        return true;
    if (platform::closeFile(m_hFile))
        m_hFile = kNoFile;
    return m_hFile == kNoFile;
}

int CFileHandler::GetLength(bool bSilent)
{
    if (m_hFile == kNoFile)
        return 0;
    platform::FileIdentity now;
    // A length beyond an int cannot be shown or sent in blocks counted by int:
    // it fails rather than come back cut.
    if (!platform::identityOf(m_hFile, now) || now.size > INT_MAX) {
        report("GetFileSize failed", bSilent);
        return 0;
    }
    return static_cast<int>(now.size);
}

int CFileHandler::Read(void* pBuffer, int nCount, bool bSilent)
{
    if (m_hFile == kNoFile) {
        report("file read failed", bSilent);
        return 0;
    }
    // Only the true end of the file (or an error) gives a short result.
    const int nRead = platform::readFile(m_hFile, pBuffer, nCount);
    if (nRead < nCount)
        report("unexpected EOF", bSilent);
    return nRead;
}

long CFileHandler::Seek(int nOrigin, long lOffset)
{
    // With no file open there is nothing to seek; descriptor 0 is not ours.
    if (m_hFile == kNoFile)
        return -1;
    switch (nOrigin) {
    case 0: return platform::seekFile(m_hFile, lOffset, platform::SeekFrom::Start);
    case 1: return platform::seekFile(m_hFile, lOffset, platform::SeekFrom::Current);
    case 2: return platform::seekFile(m_hFile, lOffset, platform::SeekFrom::End);
    default: return -1;
    }
}

const char* CFileHandler::NameFromPath(const char* pszPath)
{
    if (pszPath == nullptr)
        return "";
    const char* pszName = pszPath;
    for (const char* p = pszPath; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/')
            pszName = p + 1;
    }
    return pszName;
}
