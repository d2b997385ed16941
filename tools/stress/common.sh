# Shared by the scripts beside it: a network namespace of their own with a
# private loopback, tftpd-hpa servers started in it, and a cleanup that ends
# exactly the processes the script started and deletes the namespace.
# Sourced, not run.

here=$(cd "$(dirname "$0")/../.." && pwd)
program=${AVRELLASH:-$here/build/avrellash}
namespace=corvane-ev-$(basename "$0")-$$
work=$(mktemp -d)

require_root_and_tools() {
    [ "$(id -u)" -eq 0 ] || { echo "run as root: it creates a network namespace and starts tftpd-hpa on port 69" >&2; exit 1; }
    for tool in ip iptables /usr/sbin/in.tftpd /usr/bin/time "$program" "$@"; do
        command -v "$tool" >/dev/null 2>&1 ||
            { echo "missing: $tool (apt-get install iproute2 iptables tftpd-hpa tftp-hpa time; ./build.sh build)" >&2; exit 1; }
    done
}

# A script that runs several streams at once gives each a namespace of its
# own (named in $namespaces) and keeps the PIDs of its stream processes in
# $stream_pids, so that they stop before what runs in the namespaces is ended.
namespaces=$namespace
stream_pids=""

# Every process left in a namespace is one this script started (servers,
# their transfer children, a run cut short): each is ended by its PID.
# tftpd-hpa's transfer children ignore SIGTERM, hence SIGKILL.
cleanup() {
    for pid in $stream_pids; do
        { kill -9 "$pid"; wait "$pid"; } 2>/dev/null || true
    done
    for name in $namespaces; do
        for pid in $(ip netns pids "$name" 2>/dev/null); do
            { kill -9 "$pid"; wait "$pid"; } 2>/dev/null || true
        done
        ip netns delete "$name" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# A namespace whose loopback holds the given addresses besides 127.0.0.1
# (with 127.0.0.1 alone, glibc takes IPv4 for unconfigured and in.tftpd will not start).
make_namespace() { make_named_namespace "$namespace" "$@"; }

# make_named_namespace NAME ADDRESS...: the same for a further namespace; the
# caller adds NAME to $namespaces before, so that cleanup deletes it.
make_named_namespace() {
    local name=$1
    shift
    ip netns add "$name"
    ip -n "$name" link set lo up
    for address in "$@"; do
        ip -n "$name" addr add "$address/8" dev lo
    done
}

# Runs a command in the namespace. "ip netns exec" replaces itself with the
# command, so "$!" of "ip netns exec ... &" is the command's own PID (not so
# through a shell function, which would run in a subshell of its own).
in_namespace() { ip netns exec "$namespace" "$@"; }

# start_tftpd ADDRESS DIR [NAMESPACE]: tftpd-hpa at ADDRESS:69 in the namespace, allowed to create files.
start_tftpd() {
    mkdir -p "$2"
    ip netns exec "${3:-$namespace}" /usr/sbin/in.tftpd -L -c -s -u root -a "$1:69" "$2" &
}

# The unattended program as a script runs it, without a display, with a profile of its own.
run_program() {
    env -u DISPLAY -u WAYLAND_DISPLAY XDG_CONFIG_HOME="$work/config" ASAN_OPTIONS=detect_leaks=0 "$program" "$@"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) printf "%.2f\n", v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

bytes_of() {
    case "$1" in
    *K) echo $(( ${1%K} * 1024 )) ;;
    *M) echo $(( ${1%M} * 1024 * 1024 )) ;;
    *) echo "$1" ;;
    esac
}
