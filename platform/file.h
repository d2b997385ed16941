#pragma once
// The file a job sends, opened read-only. The handle is the system's
// descriptor, an int the system keeps (0 stands for "no file" there, so a
// file is never given descriptor 0). Results come back as values; nothing
// here shows a box.
#include <string>

namespace platform {

// What identifies an opened file and its contents: two readings differ when
// the file was replaced, or written to, grew or shrank in between.
struct FileIdentity {
    unsigned long long device = 0, inode = 0;
    long long size = 0, modified = 0, changed = 0;  // times in nanoseconds
    bool operator==(const FileIdentity&) const = default;
};

// Opens a regular file for reading and takes its identity. Returns a
// descriptor above 0, or -1 with why in `error`: the system's reason ("No
// such file or directory", "Is a directory") or "not a regular file".
int openFileForReading(const std::string& path, FileIdentity& identity, std::string& error);

// False when the descriptor stays open. Linux releases it even when close is
// interrupted, so EINTR counts as closed: a retry could close a descriptor
// opened meanwhile.
bool closeFile(int fd);

// The identity of an open file, or of the file a path names now; false when
// it cannot be read.
bool identityOf(int fd, FileIdentity& identity);
bool identityOfPath(const std::string& path, FileIdentity& identity);

// Reads until `count` bytes have come, the file ends or an error occurs; an
// error after some bytes still hands those over. -1 for an error before any
// byte or a negative count.
int readFile(int fd, void* buffer, int count);

enum class SeekFrom { Start, Current, End };
// The new position from the start, or -1.
long seekFile(int fd, long offset, SeekFrom from);

}  // namespace platform
