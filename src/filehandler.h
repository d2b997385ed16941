#pragma once
// The file being sent: opened read-only, measured, read block by block.
// Failures come back as results; Read and GetLength also show a message box
// unless the run is unattended (bSilent).
#include <string>

#include "platform/file.h"

class CFileHandler {
public:
    CFileHandler();
    // Releases nothing: whoever opened the file closes it.
    virtual ~CFileHandler();

    // The new descriptor, or 0 when the file cannot be opened for reading.
    int Open(const char* pszPath);
    // True when no file remains open.
    bool Close();
    // Length in bytes, 0 on failure; the file position stays where it was.
    int GetLength(bool bSilent);
    // The read result unchanged: fewer bytes than asked at the end, -1 on error.
    int Read(void* pBuffer, int nCount, bool bSilent);
    // nOrigin 0 from the start, 1 from the current position, 2 from the end.
    // The new position, or -1.
    long Seek(int nOrigin, long lOffset);
    // The part of the path after its last backslash or slash.
    static const char* NameFromPath(const char* pszPath);
    // True when the open file is no longer as Open found it (its size, its
    // modification or change time), or its path now names another file: a
    // file rewritten while it is sent would reach the card half old, half new.
    bool ChangedSinceOpen() const;

    // Descriptor of the open file; 0 when no file is open.
    int m_hFile;
    // Why the last Open failed, in the system's words ("No such file or directory").
    std::string m_strOpenError;

private:
    // What identified the opened file and its contents at Open, and its path.
    platform::FileIdentity m_opened;
    std::string m_strOpenedPath;
};
