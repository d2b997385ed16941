#!/bin/sh
# Builds Corvane and either starts it or runs the whole test suite.
#   ./build.sh run     install what is missing, build, start the window
#   ./build.sh test    install what is missing, build with sanitizers, run every test
#   ./build.sh build   build only (build/avrellash)
#   ./build.sh fuzz [SECONDS]   install clang, build the fuzz targets, run each SECONDS (default 15)
#   ./build.sh package build and make the Debian package build/corvane_<version>_<arch>.deb
#   ./build.sh check-package   install that package, check it, remove it (root)
set -eu
cd "$(dirname "$0")"

# Debian 12 packages: the toolchain and Qt to build; the peers the tests talk to,
# and a desktop for the window tests (X server, window manager, xdotool, xprop).
BUILD_PACKAGES="cmake ninja-build g++ qt6-base-dev"
TEST_PACKAGES="tftpd-hpa iproute2 iptables procps xvfb xauth openbox xdotool x11-utils"
# dpkg-shlibdeps finds the package's dependencies; the rest check the installed package.
PACKAGE_PACKAGES="dpkg-dev"
CHECK_PACKAGE_PACKAGES="lintian desktop-file-utils appstream man-db libcap2-bin"

install_missing() {
    missing=""
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing="$missing $package"
    done
    [ -z "$missing" ] && return 0
    echo "Installing:$missing"
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
    elif ! command -v sudo >/dev/null 2>&1; then
        echo "Missing packages:$missing. Install them as root (apt-get install$missing), or run this as root." >&2
        exit 1
    else
        sudo apt-get update -qq
        sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
    fi
}

jobs=$(nproc 2>/dev/null || echo 2)

case "${1:-}" in
run)
    install_missing $BUILD_PACKAGES
    cmake -S . -B build -G Ninja -DCORVANE_TESTS=OFF >/dev/null
    cmake --build build -j "$jobs"
    exec ./build/avrellash
    ;;
build)
    install_missing $BUILD_PACKAGES
    cmake -S . -B build -G Ninja -DCORVANE_TESTS=OFF >/dev/null
    cmake --build build -j "$jobs"
    ;;
package)
    install_missing $BUILD_PACKAGES $PACKAGE_PACKAGES
    cmake -S . -B build -G Ninja -DCORVANE_TESTS=OFF >/dev/null
    cmake --build build -j "$jobs"
    (cd build && cpack -G DEB >/dev/null)
    ls build/corvane_*_*.deb
    ;;
check-package)
    install_missing $CHECK_PACKAGE_PACKAGES
    exec tests/package/check-package.sh build
    ;;
test)
    install_missing $BUILD_PACKAGES $TEST_PACKAGES
    # CORVANE_WERROR=ON (as CI sets it) makes any compiler warning fail the build.
    cmake -S . -B build-tests -G Ninja -DCORVANE_SANITIZE=ON -DCORVANE_WERROR="${CORVANE_WERROR:-OFF}" >/dev/null
    cmake --build build-tests -j "$jobs"
    # The suite runs without a display, as on a server. Its tests mostly wait
    # for peers and time-outs (under a minute of CPU in three minutes), and
    # each takes free loopback addresses and namespaces of its own, so twice
    # as many run at once as there are cores.
    QT_QPA_PLATFORM=offscreen ctest --test-dir build-tests --output-on-failure -j "$((jobs * 2))"
    ;;
fuzz)
    # libFuzzer comes with clang; GCC has none.
    install_missing $BUILD_PACKAGES clang-14 libclang-rt-14-dev
    exec tests/fuzz/run "${2:-15}"
    ;;
*)
    echo "usage: $0 run|test|build|fuzz|package|check-package" >&2
    exit 64
    ;;
esac
