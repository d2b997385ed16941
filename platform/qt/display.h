#pragma once
// Whether the window can open, decided before the toolkit starts: the toolkit
// aborts the whole process when the display it is pointed at cannot be
// reached, and a DISPLAY left behind by cron, ssh or sudo often names one that
// nobody serves any more.
#include <string>

namespace platform {

// True when the X display named (empty: the DISPLAY variable) accepts a
// connection, as the toolkit would make it (its own X library, so the
// authorisation cookie is checked too).
bool xDisplayReachable(const std::string& name = {});

// True when the Wayland compositor named by WAYLAND_DISPLAY accepts a connection.
bool waylandDisplayReachable();

// The window platforms of QT_QPA_PLATFORM (unset: X, then Wayland) that can
// be used now, as a list for that variable ("xcb;wayland", "xcb"); empty when
// none can. A platform named there that this cannot check is trusted; the
// headless ones never count, since nobody would see the window.
std::string reachableWindowPlatforms();

}  // namespace platform
