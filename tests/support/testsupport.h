#pragma once
// Small helpers that tests of several areas share: files and their bytes, the
// status log as lines, the boxes shown, and a profile folder of the test's own.
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>

#include "fakes.h"
#include "platform/pump.h"

// The whole file, or nothing when it cannot be read.
inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True when the file now holds exactly these bytes.
inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Test file content. The period of 251, a prime, keeps neighbouring blocks of
// 512 or 1024 bytes unlike, so a block lost, sent twice or out of order shows;
// no byte is zero, so zeros put after it stand out.
inline QByteArray patternedBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % 251 + 1);
    return bytes;
}

// Writes beyond `limit` bytes fail with EFBIG while it lives, even as root
// (who ignores permission bits), so a save can be made to fail part-way.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previousHandler_)(int) = SIG_DFL;
};

// The status log's text for these lines: each ends in "\r\n", as the window
// appends it.
inline std::string logText(std::initializer_list<std::string> lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\r\n";
    return text;
}

// Every line of a status log text, without its "\r\n"; what follows the last
// line break is no line yet.
inline QStringList linesOf(const std::string& log)
{
    QStringList lines = QString::fromStdString(log).split("\r\n");
    lines.removeLast();
    return lines;
}

// The texts of the message boxes shown since fakes::resetBoxes(), in order.
inline QStringList shownBoxTexts()
{
    QStringList texts;
    for (const auto& text : fakes::shownTexts())
        texts << QString::fromStdString(text);
    return texts;
}

inline std::vector<std::string> toStrings(const QStringList& list)
{
    std::vector<std::string> strings;
    for (const auto& item : list)
        strings.push_back(item.toStdString());
    return strings;
}

// A profile folder of the test's own: XDG_CONFIG_HOME points into it, so no
// test reads or writes the user's profile or another test's. Keep it until the
// window is gone, as closing the window saves the profile.
[[nodiscard]] inline std::unique_ptr<QTemporaryDir> temporaryConfigHome()
{
    auto folder = std::make_unique<QTemporaryDir>();
    qputenv("XDG_CONFIG_HOME", folder->path().toLocal8Bit());
    return folder;
}

// For tests on the real message pump, where nothing else lowers the cancel
// flag: CLOSE in the test before leaves it raised.
inline void resetBoxesAndCancel()
{
    fakes::resetBoxes();
    g_bCancel = 0;
}
