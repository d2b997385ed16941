#pragma once
// The program's profile: an INI text file named after the executable
// (avrellash.INI) in ${XDG_CONFIG_HOME:-$HOME/.config}/. Values are plain text
// exactly as given; integers are written as "%d". A missing key reads as 0 or
// the empty text. Saving keeps every other section, key and comment, and
// replaces the file atomically.
#include <filesystem>
#include <string>

namespace platform {

std::filesystem::path profilePath();

int GetProfileInt(const std::string& section, const std::string& key, int defaultValue);
std::string GetProfileString(const std::string& section, const std::string& key);
bool WriteProfileInt(const std::string& section, const std::string& key, int value);
bool WriteProfileString(const std::string& section, const std::string& key, const std::string& value);

}  // namespace platform
