#!/bin/sh
# Set-up, build and run for a Debian 12 machine.
#
#   tools/dev.sh run    install what is missing, build, start the program in ./run
#   tools/dev.sh test   install what is missing, build, run every test
#
# Packages are installed with apt-get (as root, or through sudo).
set -eu

cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}

PACKAGES="g++ cmake ninja-build pkg-config qt6-base-dev libgl-dev libssl-dev fonts-noto-cjk"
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

configure_and_build() {
    dir=$1
    shift
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@"
    cmake --build "$dir" -j "$JOBS"
}

case "${1:-}" in
run)
    install_missing $PACKAGES
    configure_and_build "$ROOT/build/release" -DCMAKE_BUILD_TYPE=Release \
        -DMAD_BUILD_TESTS=OFF -DMAD_BUILD_BENCH=OFF
    mkdir -p "$ROOT/run"
    # The program reads request.txt from its working directory; keep the user's own.
    [ -f "$ROOT/run/request.txt" ] || cp "$ROOT/res/request.txt" "$ROOT/run/request.txt"
    cd "$ROOT/run"
    exec "$ROOT/build/release/app/MorvaneAPIDemo"
    ;;
test)
    install_missing $PACKAGES $TEST_PACKAGES
    configure_and_build "$ROOT/build/test" -DCMAKE_BUILD_TYPE=Debug
    QT_QPA_PLATFORM=offscreen ctest --test-dir "$ROOT/build/test" --output-on-failure -j "$JOBS"
    # The parsers under libFuzzer with address and undefined-behaviour sanitizers, for a
    # bounded time each.
    CXX=clang++ configure_and_build "$ROOT/build/fuzz" -DCMAKE_BUILD_TYPE=Debug \
        -DMAD_BUILD_GUI=OFF -DMAD_BUILD_BENCH=OFF -DMAD_BUILD_FUZZ=ON -DMAD_FUZZ_SECONDS="${FUZZ_SECONDS:-20}"
    ctest --test-dir "$ROOT/build/fuzz" --output-on-failure -L fuzz
    ;;
*)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
