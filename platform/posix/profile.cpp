#include "platform/profile.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/posix/io.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The profile as lines, each kept byte for byte (a CR of a CRLF file stays at
// the end of its line), so that saving one key leaves every other line alone.
struct ProfileText {
    std::vector<std::string> lines;
    bool crlf = false;
    bool byteOrderMark = false;  // kept in front of the first line when saved
};

enum class LineKind { Other, Section, Entry };

struct ParsedLine {
    LineKind kind = LineKind::Other;
    std::string_view name;   // section name or key, trimmed
    std::string_view value;  // entry value, trimmed
};

std::string_view withoutCr(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

std::string_view trim(std::string_view text)
{
    constexpr std::string_view blanks = " \t";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool isQuoted(std::string_view text) { return text.size() >= 2 && text.front() == '"' && text.back() == '"'; }

// A hand-edited "path = /fw/card.bin" means "/fw/card.bin". Quotes keep the
// blanks of a value that has them at its ends.
std::string_view valueAsRead(std::string_view written)
{
    std::string_view value = trim(written);
    if (isQuoted(value))
        value = value.substr(1, value.size() - 2);
    return value;
}

std::string valueAsWritten(const std::string& value)
{
    if (trim(value) != value || isQuoted(value))
        return '"' + value + '"';
    return value;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Section and key names match without regard to case, as in the INI files this
// profile imitates, so a hand-edited "Port=" is still the port.
bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    }
    return true;
}

// Comment lines (';' or '#') and anything else that is neither a section
// header nor key=value are kept as they are and never read as settings.
ParsedLine parseLine(std::string_view raw)
{
    ParsedLine parsed;
    std::string_view line = withoutCr(raw);
    std::string_view content = trim(line);
    if (content.empty() || content.front() == ';' || content.front() == '#')
        return parsed;
    if (content.front() == '[') {
        auto close = content.find(']');
        if (close != std::string_view::npos) {
            parsed.kind = LineKind::Section;
            parsed.name = trim(content.substr(1, close - 1));
        }
        return parsed;
    }
    auto equals = line.find('=');
    if (equals == std::string_view::npos)
        return parsed;
    parsed.kind = LineKind::Entry;
    parsed.name = trim(line.substr(0, equals));
    parsed.value = valueAsRead(line.substr(equals + 1));
    return parsed;
}

ProfileText splitLines(std::string_view content)
{
    ProfileText text;
    // Editors on other systems start UTF-8 files with a byte-order mark; it is
    // not part of the first line, which may be the [Settings] header.
    if (content.starts_with(kByteOrderMark)) {
        text.byteOrderMark = true;
        content.remove_prefix(kByteOrderMark.size());
    }
    std::size_t start = 0;
    while (start < content.size()) {
        auto end = content.find('\n', start);
        if (end == std::string_view::npos)
            end = content.size();
        text.lines.emplace_back(content.substr(start, end - start));
        start = end + 1;
    }
    text.crlf = !text.lines.empty() && !text.lines.front().empty() && text.lines.front().back() == '\r';
    return text;
}

std::string joinLines(const ProfileText& text)
{
    std::string content(text.byteOrderMark ? kByteOrderMark : "");
    for (const auto& line : text.lines) {
        content += line;
        content += '\n';
    }
    return content;
}

// Where the entry lies, or where a new entry of the section goes.
struct EntryPlace {
    std::optional<std::size_t> entry;
    std::optional<std::size_t> insertAfter;  // last line of the first such section that holds a key, or its header
};

EntryPlace findEntry(const ProfileText& text, std::string_view section, std::string_view key)
{
    EntryPlace place;
    bool inSection = false;
    bool inFirstSection = false;
    for (std::size_t i = 0; i < text.lines.size(); ++i) {
        ParsedLine line = parseLine(text.lines[i]);
        if (line.kind == LineKind::Section) {
            inSection = sameName(line.name, section);
            inFirstSection = inSection && !place.insertAfter;
            if (inFirstSection)
                place.insertAfter = i;
        } else if (line.kind == LineKind::Entry && inSection) {
            if (sameName(line.name, key)) {
                place.entry = i;
                return place;
            }
            if (inFirstSection)
                place.insertAfter = i;
        }
    }
    return place;
}

void setEntry(ProfileText& text, const std::string& section, const std::string& key, const std::string& value)
{
    const std::string cr = text.crlf ? "\r" : "";
    const std::string written = valueAsWritten(value);
    EntryPlace place = findEntry(text, section, key);
    if (place.entry) {
        // The key keeps the spelling it was given by hand; the line takes the
        // plain key=value form.
        std::string& line = text.lines[*place.entry];
        line = std::string(parseLine(line).name) + "=" + written + cr;
    } else if (place.insertAfter) {
        text.lines.insert(text.lines.begin() + static_cast<std::ptrdiff_t>(*place.insertAfter) + 1,
                          key + "=" + written + cr);
    } else {
        text.lines.push_back("[" + section + "]" + cr);
        text.lines.push_back(key + "=" + written + cr);
    }
}

using posix::Descriptor;

int openRetrying(const char* path, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

std::string systemReason(int error) { return std::strerror(error); }

enum class ReadOutcome { Read, Missing, Unreadable };

struct ReadResult {
    ReadOutcome outcome = ReadOutcome::Missing;
    std::string content;
    std::string reason;  // why it is unreadable
};

// Only a regular file of a sane size is a profile. A FIFO would block the
// start for good, /dev/zero would never end, a directory has no text; none of
// them is read, and none is ever replaced by a save.
ReadResult readProfileFile(const fs::path& path)
{
    ReadResult result;
    // Opening a serial device raises its modem lines; look before opening.
    struct stat first {};
    if (stat(path.c_str(), &first) == 0 && !S_ISREG(first.st_mode)) {
        result.outcome = ReadOutcome::Unreadable;
        result.reason = S_ISDIR(first.st_mode) ? "is a directory, not a file" : "is not a regular file";
        return result;
    }
    Descriptor file(openRetrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT)
            return result;
        result.outcome = ReadOutcome::Unreadable;
        result.reason = systemReason(errno);
        return result;
    }
    result.outcome = ReadOutcome::Unreadable;
    struct stat info {};
    if (fstat(file.get(), &info) == -1) {
        result.reason = systemReason(errno);
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.reason = S_ISDIR(info.st_mode) ? "is a directory, not a file" : "is not a regular file";
        return result;
    }
    const std::string tooLarge = "is larger than " + std::to_string(kMaxProfileSize / 1024) + " KiB";
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxProfileSize) {
        result.reason = tooLarge;
        return result;
    }
    // The size may grow while it is read: never take in more than the limit.
    char buffer[4096];
    for (;;) {
        ssize_t n = read(file.get(), buffer, sizeof buffer);
        if (n > 0) {
            result.content.append(buffer, static_cast<std::size_t>(n));
            if (result.content.size() > kMaxProfileSize) {
                result.content.clear();
                result.reason = tooLarge;
                return result;
            }
            continue;
        }
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1) {
            result.content.clear();
            result.reason = systemReason(errno);
            return result;
        }
        result.outcome = ReadOutcome::Read;
        return result;
    }
}

bool writeAll(int fd, const std::string& content)
{
    std::size_t written = 0;
    while (written < content.size()) {
        ssize_t n = write(fd, content.data() + written, content.size() - written);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Missing folders are made private to the user, as the XDG base directory
// rules ask of the configuration home.
bool makeFolders(const fs::path& folder)
{
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (mkdir(partial.c_str(), 0700) == -1 && errno != EEXIST)
            return false;
    }
    struct stat info {};
    return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The file a profile path finally names: a dotfile manager links the profile
// to a file of its own, and a save must replace that file, not the link. The
// last name need not exist yet (a dangling link gets its file created).
std::optional<fs::path> linkTarget(const fs::path& path, std::string& reason)
{
    fs::path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (lstat(current.c_str(), &info) == -1) {
            if (errno == ENOENT)
                return current;
            reason = systemReason(errno);
            return std::nullopt;
        }
        if (!S_ISLNK(info.st_mode))
            return current;
        std::error_code error;
        fs::path next = fs::read_symlink(current, error);
        if (error) {
            reason = error.message();
            return std::nullopt;
        }
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    reason = systemReason(ELOOP);
    return std::nullopt;
}

// The saves of all instances take turns on a lock file beside the profile:
// each one reads, changes and replaces the whole file while it holds the lock,
// so none works from a copy another is about to replace. The lock file stays;
// removing it would let two savers lock two different files.
class SaveLock {
public:
    bool acquire(const fs::path& profile, std::string& reason)
    {
        fs::path lockPath = profile.parent_path() / ("." + profile.filename().string() + ".lock");
        file_ = Descriptor(openRetrying(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
        if (!file_.valid()) {
            reason = lockPath.string() + ": " + systemReason(errno);
            return false;
        }
        // A save takes milliseconds; an instance that holds the lock for much
        // longer is stopped or hung, and a save must not hang with it.
        const posix::Deadline deadline = posix::deadlineAfter(std::chrono::seconds(10));
        while (flock(file_.get(), LOCK_EX | LOCK_NB) == -1) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                reason = lockPath.string() + ": " + systemReason(errno);
                return false;
            }
            if (posix::timeLeft(deadline) == std::chrono::milliseconds::zero()) {
                reason = lockPath.string() + ": held by another instance for more than 10 seconds";
                return false;
            }
            posix::sleepFor(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    Descriptor file_;
};

std::string temporaryPrefix(const fs::path& target) { return "." + target.filename().string() + "."; }
constexpr std::size_t kTemporarySuffix = 6;  // the XXXXXX of mkostemp

// A save that was killed leaves its temporary file behind. Under the lock no
// other save is writing one, so every file of that shape is left over.
void removeStaleTemporaries(const fs::path& target)
{
    const fs::path folder = target.parent_path();
    const std::string prefix = temporaryPrefix(target);
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr)
        return;
    while (const dirent* entry = readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name.size() != prefix.size() + kTemporarySuffix || !name.starts_with(prefix))
            continue;
        struct stat info {};
        if (fstatat(dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
            info.st_uid == geteuid())
            unlinkat(dirfd(listing), entry->d_name, 0);
    }
    closedir(listing);
}

// A profile the user made read-only (chmod a-w) is theirs to keep as it is,
// even for root, who could write it anyway.
bool userMayReplace(const fs::path& target, std::string& reason)
{
    struct stat info {};
    if (stat(target.c_str(), &info) == -1)
        return true;  // a new file
    if ((info.st_mode & 0222) == 0 || access(target.c_str(), W_OK) == -1) {
        reason = "is read-only";
        return false;
    }
    return true;
}

// The new profile is written in full to a temporary file beside the old one and
// then renamed over it, so a crash or a full disk leaves either the old profile
// or the new one, never a cut one.
bool replaceFile(const fs::path& target, const std::string& content, std::string& reason)
{
    std::string temporary = (target.parent_path() / (temporaryPrefix(target) + "XXXXXX")).string();
    Descriptor file(mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid()) {
        reason = systemReason(errno);
        return false;
    }
    struct stat previous {};
    bool ok = true;
    if (stat(target.c_str(), &previous) == 0) {
        ok = fchmod(file.get(), previous.st_mode & 07777) == 0;
        // Root saving another user's profile (sudo keeping HOME) leaves it theirs.
        if (ok && geteuid() == 0)
            ok = fchown(file.get(), previous.st_uid, previous.st_gid) == 0;
    }
    ok = ok && writeAll(file.get(), content) && fsync(file.get()) == 0;
    int saved = errno;
    ok = file.close() && ok;
    if (ok && rename(temporary.c_str(), target.c_str()) == -1) {
        saved = errno;
        ok = false;
    }
    if (!ok) {
        reason = systemReason(saved);
        unlink(temporary.c_str());
    }
    return ok;
}

bool holdsLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// A name that would read back as something else (a comment, a section, part of
// a value) or break the line structure is refused instead of written.
bool isWritableSection(std::string_view section)
{
    return !section.empty() && trim(section) == section && !holdsLineBreak(section) &&
           section.find(']') == std::string_view::npos;
}

bool isWritableKey(std::string_view key)
{
    return !key.empty() && trim(key) == key && !holdsLineBreak(key) && key.find('=') == std::string_view::npos &&
           key.front() != ';' && key.front() != '#' && key.front() != '[';
}

std::optional<std::string> readEntry(const std::string& section, const std::string& key)
{
    fs::path path = profilePath();
    if (path.empty())
        return std::nullopt;
    ReadResult file = readProfileFile(path);
    if (file.outcome != ReadOutcome::Read)
        return std::nullopt;
    ProfileText text = splitLines(file.content);
    EntryPlace place = findEntry(text, section, key);
    if (!place.entry)
        return std::nullopt;
    return std::string(parseLine(text.lines[*place.entry]).value);
}

bool writeEntries(const std::string& section, const std::vector<ProfileEntry>& entries, std::string& reason)
{
    if (!isWritableSection(section)) {
        reason = "section name \"" + section + "\" cannot be written";
        return false;
    }
    for (const auto& entry : entries) {
        if (!isWritableKey(entry.key) || holdsLineBreak(entry.value)) {
            reason = "key \"" + entry.key + "\" or its value cannot be written";
            return false;
        }
    }
    fs::path path = profilePath();
    if (path.empty()) {
        reason = "no home folder to keep the profile in";
        return false;
    }
    if (!makeFolders(path.parent_path())) {
        reason = path.parent_path().string() + ": " + systemReason(errno);
        return false;
    }
    SaveLock lock;
    if (!lock.acquire(path, reason))
        return false;
    std::optional<fs::path> target = linkTarget(path, reason);
    if (!target) {
        reason = path.string() + ": " + reason;
        return false;
    }
    // A profile that exists but cannot be read is left alone: rewriting it
    // from nothing would lose everything else it holds.
    ReadResult file = readProfileFile(*target);
    if (file.outcome == ReadOutcome::Unreadable) {
        reason = path.string() + ": " + file.reason;
        return false;
    }
    if (!userMayReplace(*target, reason)) {
        reason = path.string() + ": " + reason;
        return false;
    }
    removeStaleTemporaries(*target);
    ProfileText text = splitLines(file.content);
    for (const auto& entry : entries)
        setEntry(text, section, entry.key, entry.value);
    if (!replaceFile(*target, joinLines(text), reason)) {
        reason = path.string() + ": " + reason;
        return false;
    }
    return true;
}

fs::path configHome()
{
    // Relative paths in XDG variables are invalid and ignored, as the XDG base
    // directory rules say.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return xdg;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return fs::path(home) / ".config";
    passwd entry {};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0')
        return fs::path(found->pw_dir) / ".config";
    return {};
}

std::string executableName()
{
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return fs::path(program_invocation_short_name).stem().string();
    std::string name = executable.filename().string();
    // A program rebuilt while it runs shows as "name (deleted)"; it is still
    // the same program and keeps its profile.
    constexpr std::string_view deleted = " (deleted)";
    if (name.ends_with(deleted))
        name.resize(name.size() - deleted.size());
    return fs::path(name).stem().string();
}

}  // namespace

fs::path profilePath()
{
    static const std::string fileName = executableName() + ".INI";
    fs::path home = configHome();
    if (home.empty())
        return {};
    return home / fileName;
}

int GetProfileInt(const std::string& section, const std::string& key, int defaultValue)
{
    std::optional<std::string> value = readEntry(section, key);
    if (!value)
        return defaultValue;
    const char* text = value->c_str();
    char* end = nullptr;
    long long number = std::strtoll(text, &end, 10);
    if (end == text)
        return 0;
    // Out-of-range numbers saturate rather than wrap into a different setting.
    if (number > INT_MAX)
        return INT_MAX;
    if (number < INT_MIN)
        return INT_MIN;
    return static_cast<int>(number);
}

std::string GetProfileString(const std::string& section, const std::string& key)
{
    return readEntry(section, key).value_or(std::string());
}

bool WriteProfileInt(const std::string& section, const std::string& key, int value)
{
    return WriteProfileString(section, key, std::to_string(value));
}

bool WriteProfileString(const std::string& section, const std::string& key, const std::string& value)
{
    return WriteProfileSection(section, {{key, value}});
}

bool WriteProfileSection(const std::string& section, const std::vector<ProfileEntry>& entries, std::string* reason)
{
    std::string why;
    bool ok = writeEntries(section, entries, why);
    if (reason != nullptr)
        *reason = ok ? std::string() : why;
    return ok;
}

std::string ProfileReadProblem()
{
    fs::path path = profilePath();
    if (path.empty())
        return {};
    ReadResult file = readProfileFile(path);
    return file.outcome == ReadOutcome::Unreadable ? path.string() + ": " + file.reason : std::string();
}

}  // namespace platform
