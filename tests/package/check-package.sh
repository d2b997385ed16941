#!/usr/bin/env bash
# The Debian package as a user meets it: install it with dpkg, check what it
# put in place, run the installed program (also as a normal user, who pings
# through the capability the package gives it and no sysctl), run lintian, and
# remove it again, leaving nothing behind.
#   tests/package/check-package.sh [BUILD_DIR]   (default: build)
# BUILD_DIR holds corvane_<version>_<arch>.deb and tftp-agent (./build.sh package).
# Needs root: it installs a package and starts the agent on UDP port 69.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installing a package and serving TFTP on port 69 need root"
    exit 0
fi

build=$(realpath "${1:-build}")
deb=$(ls "$build"/corvane_*_*.deb)
version=$(dpkg-deb -f "$deb" Version)
agent_address=127.0.75.2
app_id=org.corvane.Corvane

failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, reports the result
    local what=$1
    shift
    if "$@"; then
        echo "ok   $what"
    else
        echo "FAIL $what"
        failures=$((failures + 1))
    fi
}

if dpkg-query -W -f='${Status}' corvane 2>/dev/null | grep -q "install ok installed"; then
    echo "corvane is already installed on this machine; not touching it" >&2
    exit 1
fi
if [ -e /usr/bin/avrellash ]; then
    echo "/usr/bin/avrellash exists and belongs to no package; not touching it" >&2
    exit 1
fi

work=$(mktemp -d)
chmod 755 "$work"
agent_pid=""
cleanup() {
    [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
    dpkg-query -W corvane >/dev/null 2>&1 && dpkg --purge corvane >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

# --- Install -----------------------------------------------------------------
check "dpkg installs $(basename "$deb")" dpkg -i "$deb"
dpkg -L corvane | sort > "$work/files"

expected_files() {
    echo /usr/bin/avrellash
    echo /usr/share/applications/$app_id.desktop
    echo /usr/share/metainfo/$app_id.metainfo.xml
    for size in 16 22 24 32 48 64 128 256; do
        echo /usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png
    done
    echo /usr/share/icons/hicolor/scalable/apps/$app_id.svg
    echo /usr/share/man/man1/avrellash.1.gz
    echo /usr/share/doc/corvane/copyright
    echo /usr/share/doc/corvane/changelog.gz
}
# The regular files the package holds are exactly these: no tools, no leftovers.
installed_files() { while read -r path; do [ -f "$path" ] && echo "$path"; done < "$work/files"; }
check "the package holds exactly the program, desktop entry, icons, metainfo, manual page and doc files" \
    diff <(expected_files | sort) <(installed_files | sort)

# --- Installed files -------------------------------------------------------------
check "desktop entry validates" desktop-file-validate /usr/share/applications/$app_id.desktop
check "metainfo validates" appstreamcli validate --no-net /usr/share/metainfo/$app_id.metainfo.xml

png_size() {  # width x height from the PNG header
    od -An -tu1 -j16 -N8 "$1" | awk '{print $3*256+$4 "x" $7*256+$8}'
}
icons_match_their_folders() {
    for size in 16 22 24 32 48 64 128 256; do
        [ "$(png_size /usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png)" = "${size}x${size}" ] || return 1
    done
    grep -q "<svg" /usr/share/icons/hicolor/scalable/apps/$app_id.svg
}
check "icons have the size of their folders" icons_match_their_folders

man_renders() {
    local warnings page
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l /usr/share/man/man1/avrellash.1.gz 2>&1 >/dev/null)
    page=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l /usr/share/man/man1/avrellash.1.gz 2>/dev/null)
    [ -z "$warnings" ] || { echo "$warnings"; return 1; }
    for section in NAME SYNOPSIS DESCRIPTION "THE WINDOW" OPTIONS "EXIT STATUS" SETTINGS ENVIRONMENT \
        PRIVILEGES FILES EXAMPLES "SEE ALSO"; do
        grep -q "^$section" <<<"$page" || { echo "no section $section"; return 1; }
    done
}
check "manual page renders with man -l, without warnings, with every section" man_renders

check "the program has cap_net_raw" bash -c "getcap /usr/bin/avrellash | grep -q cap_net_raw=ep"

# --- The installed program -------------------------------------------------------
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
mkdir -p "$work/config"
check "--version prints Corvane $version" bash -c "[ \"\$(avrellash --version)\" = 'Corvane $version' ]"
check "--help prints the usage and exits 0" bash -c "avrellash --help | head -1 | grep -qx 'Usage: avrellash'"
check "--list-ports lists COM 1 to COM 8 and exits 0" \
    bash -c "[ \"\$(XDG_CONFIG_HOME=$work/config avrellash --list-ports | grep -c '^  COM [1-8] ')\" = 8 ]"

# One unattended upgrade against the scripted agent, as root and as nobody.
head -c 300000 /dev/urandom > "$work/card.bin"
chmod 644 "$work/card.bin"
mkdir -p "$work/agent"
"$build/tftp-agent" --address $agent_address --dir "$work/agent" --max-seconds 300 > "$work/agent.log" 2>&1 &
agent_pid=$!
for _ in $(seq 50); do grep -q . "$work/agent.log" && break; sleep 0.1; done

upgrade_as() {  # upgrade_as USER: the installed program sends card.bin to the agent
    local user=$1 home="$work/home-$1"
    rm -f "$work/agent/image.bin"
    mkdir -p "$home"
    chown "$user" "$home"
    runuser -u "$user" -- env HOME="$home" XDG_CONFIG_HOME="$home" \
        avrellash image "$work/card.bin" $agent_address > "$work/run-$user.log" 2>&1 ||
        { echo "exit $?"; tail -5 "$work/run-$user.log"; return 1; }
    cmp "$work/card.bin" "$work/agent/image.bin"
}
check "unattended upgrade as root reaches the agent intact" upgrade_as root

# Prove the ping comes from the capability: nobody's group must be outside the
# kernel's ping group range, which this test leaves as it is.
range=$(cat /proc/sys/net/ipv4/ping_group_range)
read -r low high <<<"$range"
if [ "$(id -g nobody)" -ge "$low" ] && [ "$(id -g nobody)" -le "$high" ]; then
    echo "note: ping_group_range ($range) already lets nobody ping; the next check does not isolate the capability"
fi
check "unattended upgrade as nobody (ping through cap_net_raw, no sysctl)" upgrade_as nobody

# --- lintian ------------------------------------------------------------------------
lintian --fail-on error "$deb" > "$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
check "lintian reports no error" bash -c "! grep -q '^E:' '$work/lintian.log'"

# --- Removal --------------------------------------------------------------------
check "dpkg purges the package" dpkg --purge corvane
nothing_left() { [ -z "$(installed_files)" ] && ! dpkg-query -W corvane >/dev/null 2>&1; }
check "nothing the package installed is left" nothing_left

echo
if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) of the package failed"
    exit 1
fi
echo "the package passed every check"
