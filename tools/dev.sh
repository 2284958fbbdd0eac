#!/bin/sh
# Set-up, build and run for a Debian 12 machine.
#
#   tools/dev.sh run    install what is missing, build, start the program in ./run
#   tools/dev.sh test   install what is missing, build, run every test: the normal
#                       build, then ASan+UBSan, ThreadSanitizer and the fuzzers
#
# Packages are installed with apt-get (as root, or through sudo).
set -eu

cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}

PACKAGES="g++ cmake ninja-build pkg-config qt6-base-dev libgl-dev libssl-dev libboost-dev nlohmann-json3-dev fonts-noto-cjk"
TEST_PACKAGES="libgtest-dev openssl curl clang libclang-rt-14-dev"

install_missing() {
    missing=""
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing="$missing $package"
        fi
    done
    [ -z "$missing" ] && return 0
    echo "Installing:$missing"
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
}

# Configures, builds and (optionally) tests one CMake preset (see CMakePresets.json).
build_preset() {
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$JOBS"
}

case "${1:-}" in
run)
    install_missing $PACKAGES
    build_preset release
    mkdir -p "$ROOT/run"
    # The program reads request.txt from its working directory; keep the user's own.
    [ -f "$ROOT/run/request.txt" ] || cp "$ROOT/res/request.txt" "$ROOT/run/request.txt"
    cd "$ROOT/run"
    exec "$ROOT/build/release/app/MorvaneAPIDemo"
    ;;
test)
    install_missing $PACKAGES $TEST_PACKAGES
    started=$(date +%s)
    # 1. The normal build and the whole suite, the window tests offscreen.
    build_preset dev
    ctest --preset dev -j "$JOBS"
    # 2. The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
    build_preset asan
    ctest --preset asan -j "$JOBS"
    # 3. The threaded core (exchange, report server, headless commands) under
    #    ThreadSanitizer. Qt is not built with it, so the window tests stay out.
    build_preset tsan
    ctest --preset tsan -j "$JOBS"
    # 4. The parsers under libFuzzer with ASan and UBSan, a bounded time each.
    cmake --preset fuzz -DMAD_FUZZ_SECONDS="${FUZZ_SECONDS:-20}" >/dev/null
    cmake --build --preset fuzz -j "$JOBS"
    ctest --preset fuzz
    echo "All tests passed in $(($(date +%s) - started)) s."
    ;;
*)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
