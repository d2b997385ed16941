#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

long long nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileIdentity identityFrom(const struct stat& info)
{
    FileIdentity identity;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    identity.modified = nanoseconds(info.st_mtim);
    identity.changed = nanoseconds(info.st_ctim);
    return identity;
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

// 0 means "no file" to the system, so the file may never live on descriptor 0.
// That only happens when the process was started with its standard input
// closed; the file then moves above the standard streams and 0 is given back.
int moveOffDescriptorZero(int fd)
{
    if (fd != 0)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

}  // namespace

int openFileForReading(const std::string& path, FileIdentity& identity, std::string& error)
{
    error.clear();
    int fd;
    // Without O_NONBLOCK, opening a FIFO or a device waiting for carrier would
    // block the window for good; only a regular file has an image to send
    // (Linux also opens a directory read-only without complaint).
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) {
        error = std::strerror(errno);
        return -1;
    }
    error = notRegularReason(fd);
    if (!error.empty()) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd = moveOffDescriptorZero(fd);
    if (fd == -1) {
        error = std::strerror(errno);
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) == -1) {
        error = std::strerror(errno);
        close(fd);
        return -1;
    }
    identity = identityFrom(info);
    return fd;
}

bool closeFile(int fd) { return close(fd) == 0 || errno == EINTR; }

bool identityOf(int fd, FileIdentity& identity)
{
    struct stat info {};
    if (fstat(fd, &info) == -1)
        return false;
    identity = identityFrom(info);
    return true;
}

bool identityOfPath(const std::string& path, FileIdentity& identity)
{
    struct stat info {};
    if (stat(path.c_str(), &info) == -1)
        return false;
    identity = identityFrom(info);
    return true;
}

int readFile(int fd, void* buffer, int count)
{
    if (count < 0)
        return -1;
    auto* next = static_cast<char*>(buffer);
    int done = 0;
    while (done < count) {
        const ssize_t n = read(fd, next + done, static_cast<size_t>(count - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1 && done == 0)
            return -1;
        break;
    }
    return done;
}

long seekFile(int fd, long offset, SeekFrom from)
{
    int whence = SEEK_SET;
    switch (from) {
    case SeekFrom::Start: whence = SEEK_SET; break;
    case SeekFrom::Current: whence = SEEK_CUR; break;
    case SeekFrom::End: whence = SEEK_END; break;
    }
    const off_t position = lseek(fd, static_cast<off_t>(offset), whence);
    return position == -1 ? -1 : static_cast<long>(position);
}

}  // namespace platform
