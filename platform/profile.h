#pragma once
// The program's profile: an INI text file named after the executable
// (avrellash.INI) in ${XDG_CONFIG_HOME:-$HOME/.config}/. Integers are written
// as "%d". Blanks around keys and values are not part of them when read, and a
// value that is wrapped in double quotes is read without them; a value that
// would lose something that way is written quoted. A missing key reads as 0 or
// the empty text.
//
// The file is read only when it is a regular file of at most kMaxProfileSize
// bytes; anything else counts as unreadable: it reads as empty and is never
// replaced. Saving keeps every other section, key and comment (and a leading
// byte-order mark), and replaces the file atomically under a lock, so two
// instances saving at once never mix their keys. A profile that is a symbolic
// link keeps the link: the file it points to is the one replaced. A profile
// the user cannot write is not replaced.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

inline constexpr std::size_t kMaxProfileSize = 1024 * 1024;

std::filesystem::path profilePath();

int GetProfileInt(const std::string& section, const std::string& key, int defaultValue);
std::string GetProfileString(const std::string& section, const std::string& key);
bool WriteProfileInt(const std::string& section, const std::string& key, int value);
bool WriteProfileString(const std::string& section, const std::string& key, const std::string& value);

struct ProfileEntry {
    std::string key;
    std::string value;
};

// Writes every entry into the section in one read-modify-write of the whole
// file. False when nothing was written; `reason` then says why (with the
// profile's path), for the caller to show.
bool WriteProfileSection(const std::string& section, const std::vector<ProfileEntry>& entries,
                         std::string* reason = nullptr);

// Why the profile exists but cannot be read (with its path); empty when it can
// be read or does not exist.
std::string ProfileReadProblem();

}  // namespace platform
