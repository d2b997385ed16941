#include "platform/profile.h"

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

namespace fs = std::filesystem;

// The profile as lines, each kept byte for byte (a CR of a CRLF file stays at
// the end of its line), so that saving one key leaves every other line alone.
struct ProfileText {
    std::vector<std::string> lines;
    bool crlf = false;
};

enum class LineKind { Other, Section, Entry };

struct ParsedLine {
    LineKind kind = LineKind::Other;
    std::string_view name;   // section name or key, trimmed
    std::string_view value;  // entry value, exactly as written after the '='
    std::size_t valueStart = 0;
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
    parsed.valueStart = equals + 1;
    parsed.value = line.substr(parsed.valueStart);
    return parsed;
}

ProfileText splitLines(const std::string& content)
{
    ProfileText text;
    std::size_t start = 0;
    while (start < content.size()) {
        auto end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        text.lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    text.crlf = !text.lines.empty() && !text.lines.front().empty() && text.lines.front().back() == '\r';
    return text;
}

std::string joinLines(const ProfileText& text)
{
    std::string content;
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

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closing reports a write that failed late (a full disk on some file systems).
    bool close()
    {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 || errno == EINTR;
    }

private:
    int fd_;
};

enum class ReadOutcome { Read, Missing, Unreadable };

ReadOutcome readWholeFile(const fs::path& path, std::string& content)
{
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1)
        return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Unreadable;
    Descriptor file(fd);
    char buffer[4096];
    for (;;) {
        ssize_t n = read(file.get(), buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == -1 && errno == EINTR)
            continue;
        return n == 0 ? ReadOutcome::Read : ReadOutcome::Unreadable;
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

// The new profile is written in full to a temporary file beside the old one and
// then renamed over it, so a crash or a full disk leaves either the old profile
// or the new one, never a cut one.
bool replaceFile(const fs::path& path, const std::string& content)
{
    fs::path folder = path.parent_path();
    if (!makeFolders(folder))
        return false;
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    Descriptor file(mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid())
        return false;
    struct stat previous {};
    bool ok = true;
    if (stat(path.c_str(), &previous) == 0)
        ok = fchmod(file.get(), previous.st_mode & 07777) == 0;
    ok = ok && writeAll(file.get(), content) && fsync(file.get()) == 0;
    ok = file.close() && ok;
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(temporary.c_str());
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
    std::string content;
    if (path.empty() || readWholeFile(path, content) != ReadOutcome::Read)
        return std::nullopt;
    ProfileText text = splitLines(content);
    EntryPlace place = findEntry(text, section, key);
    if (!place.entry)
        return std::nullopt;
    return std::string(parseLine(text.lines[*place.entry]).value);
}

bool writeEntry(const std::string& section, const std::string& key, const std::string& value)
{
    if (!isWritableSection(section) || !isWritableKey(key) || holdsLineBreak(value))
        return false;
    fs::path path = profilePath();
    if (path.empty())
        return false;
    std::string content;
    // A profile that exists but cannot be read is left alone: rewriting it
    // from nothing would lose everything else it holds.
    if (readWholeFile(path, content) == ReadOutcome::Unreadable)
        return false;
    ProfileText text = splitLines(content);
    std::string cr = text.crlf ? "\r" : "";
    EntryPlace place = findEntry(text, section, key);
    if (place.entry) {
        std::string& line = text.lines[*place.entry];
        line = line.substr(0, parseLine(line).valueStart) + value + cr;
    } else if (place.insertAfter) {
        text.lines.insert(text.lines.begin() + static_cast<std::ptrdiff_t>(*place.insertAfter) + 1, key + "=" + value + cr);
    } else {
        text.lines.push_back("[" + section + "]" + cr);
        text.lines.push_back(key + "=" + value + cr);
    }
    return replaceFile(path, joinLines(text));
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
    return writeEntry(section, key, std::to_string(value));
}

bool WriteProfileString(const std::string& section, const std::string& key, const std::string& value)
{
    return writeEntry(section, key, value);
}

}  // namespace platform
