/*
 * Checks whether the X and Wayland displays named by the environment accept a connection, and
 * narrows QT_QPA_PLATFORM down to the platforms that pass. X is probed through libxcb loaded at
 * run time, Wayland through a plain Unix socket connect to the compositor's path. Each probe opens
 * and closes its own connection and keeps no state. reachableWindowPlatforms splits the variable,
 * checks each entry by its name before any colon, and rejoins the entries that pass in their
 * original order.
 */
#include "platform/qt/display.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace platform {

namespace {

std::string_view variable(const char* name)
{
    const char* value = std::getenv(name);
    // An unset variable and an empty one are treated alike, so callers test only for emptiness.
    return value ? value : "";
}

// An empty text gives no parts, and a trailing separator adds no empty part: "xcb;wayland" gives
// {"xcb", "wayland"}, and "xcb;" gives {"xcb"}.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const size_t end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return parts;
}

}  // namespace

bool xDisplayReachable(const std::string& name)
{
    const std::string display = name.empty() ? std::string(variable("DISPLAY")) : name;
    if (display.empty())
        return false;
    // The X library is loaded only for this question: the toolkit's X plugin
    // links it anyway, and without it that plugin could not load either.
    void* library = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return false;
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(dlsym(library, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(dlsym(library, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(library, "xcb_disconnect"));
    bool reachable = false;
    if (connect && hasError && disconnect) {
        // A null screen pointer means the caller does not need to know the default screen number.
        void* connection = connect(display.c_str(), nullptr);
        // A failed connect still returns an object that must be released.
        if (connection) {
            // A nonzero result from xcb_connection_has_error means the connect failed, for example
            // because the display was refused or the cookie was rejected.
            reachable = hasError(connection) == 0;
            disconnect(connection);
        }
    }
    dlclose(library);
    return reachable;
}

bool waylandDisplayReachable()
{
    std::string path(variable("WAYLAND_DISPLAY"));
    if (path.empty())
        return false;
    // A relative WAYLAND_DISPLAY, such as "wayland-0", names a socket inside XDG_RUNTIME_DIR, so
    // without that directory there is nothing to connect to.
    if (path.front() != '/') {
        const std::string_view runtime = variable("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return false;
        path = std::string(runtime) + "/" + path;
    }
    sockaddr_un address{};
    // sun_path must also hold the terminating zero, which the zero-initialised address already
    // supplies, so a path filling the whole array is refused.
    if (path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool reachable = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return reachable;
}

std::string reachableWindowPlatforms()
{
    std::vector<std::string_view> wanted = split(variable("QT_QPA_PLATFORM"), ';');
    // Unset, the toolkit prefers X where both can be had.
    if (wanted.empty())
        wanted = {"xcb", "wayland"};
    std::string usable;
    for (const std::string_view entry : wanted) {
        // An entry may carry options after a colon, as in "xcb:option"; only the name is tested,
        // while the whole entry is kept in the result.
        const std::string_view name = entry.substr(0, entry.find(':'));
        bool reachable = true;
        if (name == "xcb")
            reachable = xDisplayReachable();
        else if (name.starts_with("wayland"))
            reachable = waylandDisplayReachable();
        else if (name == "offscreen" || name == "minimal")
            reachable = false;  // no window anybody could see
        // For example, with QT_QPA_PLATFORM unset and only X reachable, this returns "xcb".
        if (reachable)
            usable += (usable.empty() ? "" : ";") + std::string(entry);
    }
    return usable;
}

}  // namespace platform
