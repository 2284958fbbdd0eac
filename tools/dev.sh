#!/bin/sh
# Set-up, build and run for a Debian 12 machine.
#
#   tools/dev.sh run    install what is missing, build, start the program in ./run
#   tools/dev.sh test   install what is missing, build, run every test: the normal
#                       build, then ASan+UBSan, ThreadSanitizer and the fuzzers, and
#                       the package checks (lintian, desktop-file-validate,
#                       appstreamcli, systemd-analyze)
#   tools/dev.sh package  install what is missing, build the Release .debs (the
#                       window's and the headless program's) in build/release and
#                       check them the same way
#
# Packages are installed with apt-get (as root, or through sudo).
set -eu

cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
# Tests mostly wait (on peers, servers and timers they start): twice as many at once as
# there are cores keeps the cores busy. The longest programs run as shards (tests/CMakeLists.txt).
TEST_JOBS=${TEST_JOBS:-$((JOBS * 2))}

PACKAGES="g++ cmake ninja-build ccache pkg-config libsqlite3-dev qt6-base-dev libgl-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools qt6-charts-dev libqt6opengl6-dev qtkeychain-qt6-dev libssl-dev libboost-dev nlohmann-json3-dev fonts-noto-cjk libnats-dev"
TEST_PACKAGES="libgtest-dev openssl curl clang libclang-rt-14-dev lld nats-server procps"
# cpack -G DEB needs dpkg-shlibdeps (dpkg-dev) and file to compute the dependencies.
PACKAGE_PACKAGES="dpkg-dev file lintian desktop-file-utils appstream systemd"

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

# The next stage's build, started beside a stage's tests at a lower priority: the tests
# mostly wait and keep about half of two cores busy, and the build takes what they leave.
# Its output goes to a log, shown when it fails; its process is left in $building.
background_build() {  # preset [configure options...]
    preset=$1
    shift
    (cmake --preset "$preset" "$@" >/dev/null && nice -n 10 cmake --build --preset "$preset" -j "$JOBS") \
        >"$ROOT/build/$preset-build.log" 2>&1 &
    building=$!
}

# Waits for a background build; its log when it failed.
finish_build() {  # preset pid
    if ! wait "$2"; then
        cat "$ROOT/build/$1-build.log"
        echo "The $1 build failed." >&2
        exit 1
    fi
    tail -n 1 "$ROOT/build/$1-build.log"
}

# Stops a process and everything it started.
stop_tree() {  # pid
    for child in $(pgrep -P "$1" 2>/dev/null); do
        stop_tree "$child"
    done
    kill "$1" 2>/dev/null || true
}

# Runs a stage's tests; when they fail, the background build beside them is stopped first.
run_tests() {  # preset pid-of-background-build-or-empty
    status=0
    ctest --preset "$1" -j "$TEST_JOBS" || status=$?
    if [ "$status" -ne 0 ]; then
        [ -z "$2" ] || stop_tree "$2"
        exit "$status"
    fi
}

have_package_checks() {
    for tool in lintian desktop-file-validate appstreamcli dpkg-shlibdeps file systemd-analyze; do
        command -v "$tool" >/dev/null 2>&1 || return 1
    done
}

# Builds the .debs from the build directory $1 into $2 (cpack -G DEB) and prints their paths.
make_packages() {
    rm -f "$2"/*.deb
    (cd "$1" && cpack -G DEB -B "$2" >&2)
    ls "$2"/*.deb
}

# Checks one .deb as Debian would: lintian, then the desktop entry and the AppStream
# metadata it installs, and its systemd units. Any error or warning fails.
check_package() {
    deb=$1
    echo "Checking $deb"
    tree=$(mktemp -d)
    trap 'rm -rf "$tree"' EXIT
    cp "$deb" "$tree/"
    # lintian should not run as root: as root, run it as nobody on a copy nobody can read.
    if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
        chmod -R a+rX "$tree"
        su nobody -s /bin/sh -c 'cd / && lintian --fail-on error,warning "$1"' sh "$tree/$(basename "$deb")"
    else
        lintian --fail-on error,warning "$deb"
    fi
    dpkg-deb -x "$deb" "$tree/root"
    for desktop in "$tree"/root/usr/share/applications/*.desktop; do
        [ -e "$desktop" ] || continue
        # It exits 0 on hints too: any output is a failure.
        out=$(desktop-file-validate "$desktop" 2>&1) || true
        if [ -n "$out" ]; then
            echo "$out" >&2
            exit 1
        fi
        appstreamcli validate --no-net "$tree"/root/usr/share/metainfo/*.metainfo.xml
        appstreamcli validate-tree --no-net "$tree/root"
    done
    for unit in "$tree"/root/lib/systemd/system/*.service "$tree"/root/usr/lib/systemd/system/*.service; do
        [ -e "$unit" ] || continue
        # The unit as installed, with its program taken from the package's tree. Any
        # output fails.
        mkdir -p "$tree/units"
        sed "s#/usr/bin/#$tree/root/usr/bin/#g" "$unit" >"$tree/units/$(basename "$unit")"
        out=$(systemd-analyze verify --man=no "$tree/units/$(basename "$unit")" 2>&1) || true
        if [ -n "$out" ]; then
            echo "$out" >&2
            exit 1
        fi
    done
    rm -rf "$tree"
    trap - EXIT
}

# Checks every package made from the build directory $1 into $2; the window's package must
# carry its desktop entry.
check_packages() {
    debs=$(make_packages "$1" "$2")
    for deb in $debs; do
        check_package "$deb"
    done
    gui=$(ls "$2"/morvaneapidemo_*.deb)
    [ "$(dpkg-deb -c "$gui" | grep -c '/usr/share/applications/.*\.desktop$')" -gt 0 ] ||
        { echo "$gui installs no desktop entry" >&2; exit 1; }
    echo "Package checks passed: lintian, desktop-file-validate, appstreamcli, systemd-analyze."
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
    install_missing $PACKAGES $TEST_PACKAGES $PACKAGE_PACKAGES
    started=$(date +%s)
    # 1. The normal build (GCC; each target's sources compiled together, as the sanitizer
    #    builds do, and line tables only: about half the time of the dev preset's) and the
    #    whole suite, the window tests offscreen.
    build_preset check
    #    Beside its tests, the Debian package made from it, checked as lintian and the
    #    desktop checkers see it (tools/dev.sh package checks the Release one): it needs one
    #    core for a while and the tests mostly wait, so it runs beside them, its output after.
    packages=""
    if have_package_checks; then
        (check_packages "$ROOT/build/check" "$ROOT/build/check/package") \
            >"$ROOT/build/check/package-checks.log" 2>&1 &
        packages=$!
    else
        echo "Package checks skipped: lintian, desktop-file-utils, appstream or systemd not installed" \
            "(tools/dev.sh package installs them)."
    fi
    # 2. The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer. The
    #    same build carries the libFuzzer targets (stage 4): one clang build, not two. It
    #    starts beside stage 1's tests.
    background_build asan -DMAD_FUZZ_SECONDS="${FUZZ_SECONDS:-15}"
    asan=$building
    run_tests check "$asan"
    if [ -n "$packages" ]; then
        status=0
        wait "$packages" || status=$?
        cat "$ROOT/build/check/package-checks.log"
        [ "$status" -eq 0 ] || { echo "Package checks failed." >&2; stop_tree "$asan"; exit 1; }
    fi
    finish_build asan "$asan"
    # 3. The threaded core (exchange, report server, headless commands) under
    #    ThreadSanitizer. Qt is not built with it, so the window tests stay out. Its build
    #    goes beside the ASan tests.
    background_build tsan
    tsan=$building
    run_tests asan "$tsan"
    finish_build tsan "$tsan"
    run_tests tsan ""
    # 4. The parsers under libFuzzer with ASan and UBSan (built in stage 2), a bounded time
    #    each. Each fuzzer runs on one core for its time: two at once halve the stage.
    ctest --preset fuzz -j "$JOBS"
    echo "All tests passed in $(($(date +%s) - started)) s."
    ;;
package)
    install_missing $PACKAGES $PACKAGE_PACKAGES
    build_preset release
    check_packages "$ROOT/build/release" "$ROOT/build/release"
    ;;
*)
    echo "usage: $0 run|test|package" >&2
    exit 2
    ;;
esac
