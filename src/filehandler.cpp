#include "filehandler.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errorbox.h"

namespace {

constexpr int kNoFile = 0;

void report(const char* pszText, bool bSilent)
{
    ShowErrorBoxUnowned(pszText, bSilent);
}

// 0 means "no file", so the file may never live on descriptor 0. That only
// happens when the process was started with its standard input closed; the
// file then moves above the standard streams and 0 is given back.
int moveOffDescriptorZero(int fd)
{
    if (fd != 0)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// Empty for a regular file; otherwise why it is not one to send.
std::string notRegularReason(int fd)
{
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return std::strerror(errno);
    if (S_ISREG(info.st_mode))
        return {};
    return S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file";
}

long long nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

template <typename Identity>
Identity identityOf(const struct stat& info)
{
    Identity identity;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    identity.modified = nanoseconds(info.st_mtim);
    identity.changed = nanoseconds(info.st_ctim);
    return identity;
}

}  // namespace

CFileHandler::CFileHandler() : m_hFile(kNoFile) {}

CFileHandler::~CFileHandler() = default;

int CFileHandler::Open(const char* pszPath)
{
    m_strOpenError.clear();
    if (pszPath == nullptr)
        return 0;
    int fd;
    // Without O_NONBLOCK, opening a FIFO or a device waiting for carrier would
    // block the window for good; only a regular file has an image to send
    // (Linux also opens a directory read-only without complaint).
    do {
        fd = open(pszPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) {
        m_strOpenError = std::strerror(errno);
        return 0;
    }
    m_strOpenError = notRegularReason(fd);
    if (!m_strOpenError.empty()) {
        close(fd);
        return 0;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd = moveOffDescriptorZero(fd);
    if (fd == -1) {
        m_strOpenError = std::strerror(errno);
        return 0;
    }
    struct stat info {};
    if (fstat(fd, &info) == -1) {
        m_strOpenError = std::strerror(errno);
        close(fd);
        return 0;
    }
    m_opened = identityOf<Identity>(info);
    m_strOpenedPath = pszPath;
    m_hFile = fd;
    return fd;
}

bool CFileHandler::ChangedSinceOpen() const
{
    struct stat open {}, named {};
    if (m_hFile == kNoFile || fstat(m_hFile, &open) == -1 || stat(m_strOpenedPath.c_str(), &named) == -1)
        return true;
    const Identity now = identityOf<Identity>(open);
    return !(now == m_opened) || named.st_dev != open.st_dev || named.st_ino != open.st_ino;
}

bool CFileHandler::Close()
{
    if (m_hFile == kNoFile)
        return true;
    // Linux releases the descriptor even when close is interrupted, so EINTR
    // counts as closed; retrying could close a descriptor opened meanwhile.
    if (close(m_hFile) == 0 || errno == EINTR)
        m_hFile = kNoFile;
    return m_hFile == kNoFile;
}

int CFileHandler::GetLength(bool bSilent)
{
    if (m_hFile == kNoFile)
        return 0;
    struct stat info {};
    // A length beyond an int cannot be shown or sent in blocks counted by int:
    // it fails rather than come back cut.
    if (fstat(m_hFile, &info) == -1 || info.st_size > INT_MAX) {
        report("GetFileSize failed", bSilent);
        return 0;
    }
    return static_cast<int>(info.st_size);
}

int CFileHandler::Read(void* pBuffer, int nCount, bool bSilent)
{
    if (m_hFile == kNoFile) {
        report("file read failed", bSilent);
        return 0;
    }
    int nRead = 0;
    if (nCount < 0) {
        nRead = -1;
    } else {
        // Keep reading until the count is met, so only the true end of the
        // file (or an error) gives a short result.
        auto* pNext = static_cast<char*>(pBuffer);
        while (nRead < nCount) {
            ssize_t n = read(m_hFile, pNext + nRead, static_cast<size_t>(nCount - nRead));
            if (n > 0) {
                nRead += static_cast<int>(n);
                continue;
            }
            if (n == -1 && errno == EINTR)
                continue;
            // An error after some bytes still hands those bytes over.
            if (n == -1 && nRead == 0)
                nRead = -1;
            break;
        }
    }
    if (nRead < nCount)
        report("unexpected EOF", bSilent);
    return nRead;
}

long CFileHandler::Seek(int nOrigin, long lOffset)
{
    // With no file open there is nothing to seek; descriptor 0 is not ours.
    if (m_hFile == kNoFile)
        return -1;
    int whence;
    switch (nOrigin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: return -1;
    }
    off_t position = lseek(m_hFile, static_cast<off_t>(lOffset), whence);
    return position == -1 ? -1 : static_cast<long>(position);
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
