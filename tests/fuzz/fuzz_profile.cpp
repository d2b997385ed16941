// The profile as anyone may have left it: read every setting the program
// reads, then save one and check that the save changed only that key.
//
// Input: the whole text of the profile file.
#include <cstdint>
#include <fstream>
#include <string>

#include <QDir>
#include <QTemporaryDir>

#include "platform/profile.h"

namespace {

const char* const kSettingsKeys[] = {"port", "mode", "type", "ip0", "ip1", "ip2", "ip3"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every input is written and saved: on a memory file system that costs no disk flushes.
    static auto* configHome = QDir("/dev/shm").exists() ? new QTemporaryDir("/dev/shm/corvane-fuzz-XXXXXX")
                                                         : new QTemporaryDir;
    qputenv("XDG_CONFIG_HOME", configHome->path().toLocal8Bit());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    {
        std::ofstream profile(platform::profilePath(), std::ios::binary | std::ios::trunc);
        profile.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    for (const char* key : kSettingsKeys)
        platform::GetProfileInt("Settings", key, 0);
    platform::GetProfileString("Settings", "path");
    std::string ports[8];
    for (int port = 1; port <= 8; ++port)
        ports[port - 1] = platform::GetProfileString("Ports", "COM" + std::to_string(port));
    const int type = platform::GetProfileInt("Settings", "type", 0);

    // A save replaces its own key and keeps every other one as it was.
    if (platform::WriteProfileString("Settings", "path", "/srv/fuzz/card.bin")) {
        if (platform::GetProfileString("Settings", "path") != "/srv/fuzz/card.bin")
            __builtin_trap();
        for (int port = 1; port <= 8; ++port)
            if (platform::GetProfileString("Ports", "COM" + std::to_string(port)) != ports[port - 1])
                __builtin_trap();
        if (platform::GetProfileInt("Settings", "type", 0) != type)
            __builtin_trap();
    }
    return 0;
}
