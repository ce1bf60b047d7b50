#!/usr/bin/env bash
# Runs the whole test suite:
#   1. Linux: the suite natively, under AddressSanitizer+UndefinedBehaviorSanitizer,
#      under ThreadSanitizer and as a 32-bit (-m32) build; a clang build
#      with -Wthread-safety that checks the locking annotations;
#      and the echo server example once under valgrind memcheck (any error
#      or leak fails it);
#   2. the installed library (and the installed sanitizer builds) used by a
#      program outside the tree, built through the CMake package, pkg-config
#      and a plain compiler line;
#   3. Windows: the 32-bit and the 64-bit DLLs and the same suite under Wine
#      (wine, then wine64).
# Every build treats warnings as errors (QUORVEX_WERROR) and builds the test
# suite (QUORVEX_BUILD_TESTS=ON: a missing GoogleTest fails the configure).
# Installs what is missing (Debian packages). Prints which part failed and
# exits non-zero when any did.
#
#   scripts/test.sh [--linux-only | --windows-only]
#
# Environment: WINEPREFIX, when set, names the prefix of the 32-bit Windows
# run; the 64-bit run uses the same path with "-win64" appended (a prefix
# serves one architecture).
set -u

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
run_linux=1
run_windows=1
case "${1:-}" in
    --linux-only) run_windows=0 ;;
    --windows-only) run_linux=0 ;;
    "") ;;
    *) echo "usage: $0 [--linux-only | --windows-only]" >&2; exit 2 ;;
esac

. "$root/scripts/lib.sh"
# The 32-bit Linux build links liburing of the i386 architecture; the
# thread-safety build uses the clang that the Microsoft-ABI build uses; the
# timeline page is drawn in headless Chromium, whose text needs a font.
need_package cmake ninja-build g++ googletest liburing-dev python3 pkgconf valgrind wrk \
    g++-multilib liburing-dev:i386 clang-14 chromium fonts-dejavu-core
install_missing

failures=()

# build NAME CMAKE-OPTIONS...: configures and builds build/NAME (library,
# tests and examples unless the options turn them off); false, with the
# failure noted, when either step failed.
build() {
    local name=$1
    shift
    local dir=$root/build/$name
    echo "== $name: configure and build"
    if ! cmake -S "$root" -B "$dir" -G Ninja -DQUORVEX_WERROR=ON -DQUORVEX_BUILD_TESTS=ON "$@" \
        >"$dir.configure.log" 2>&1; then
        cat "$dir.configure.log"
        failures+=("$name (configure)")
        return 1
    fi
    if ! cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1; then
        tail -50 "$dir.build.log"
        failures+=("$name (build)")
        return 1
    fi
}

# build_and_test NAME CMAKE-OPTIONS...: build, then the suite through CTest.
build_and_test() {
    local name=$1
    build "$@" || return
    echo "== $name: tests"
    if ! (cd "$root/build/$name" && ctest --output-on-failure -j "$jobs"); then
        failures+=("$name (tests)")
    fi
}

mkdir -p "$root/build"
if [ $run_linux = 1 ]; then
    build_and_test linux -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        build_and_test linux-asan -DCMAKE_BUILD_TYPE=Debug -DQUORVEX_ASAN=ON -DQUORVEX_BUILD_EXAMPLES=OFF
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp \
        build_and_test linux-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_TSAN=ON -DQUORVEX_BUILD_EXAMPLES=OFF \
        -DQUORVEX_TEST_TIMEOUT_FACTOR=4

    # clang checks the thread-safety annotations (OVX_GUARDED_BY, OVX_REQUIRES
    # ...) of every Linux source, the tests and examples included: a build
    # step, its tests are the ones above.
    build linux-clang-thread-safety -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_C_COMPILER=/usr/lib/llvm-14/bin/clang -DCMAKE_CXX_COMPILER=/usr/lib/llvm-14/bin/clang++ \
        -DCMAKE_CXX_FLAGS=-Wthread-safety

    # 32-bit handles carry a shorter generation tag, and file positions
    # must stay 64-bit there.
    build_and_test linux-m32 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_BUILD_EXAMPLES=OFF \
        -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_EXE_LINKER_FLAGS=-m32 -DCMAKE_SHARED_LINKER_FLAGS=-m32 \
        -DURING_LIBRARY=/usr/lib/i386-linux-gnu/liburing.a

    # Under valgrind the I/O loop picks the epoll backend by itself.
    echo "== echo server under valgrind memcheck"
    if ! timeout -k 10 600 python3 "$root/tests/io/echo_client.py" valgrind -q --error-exitcode=99 \
        --leak-check=full --show-leak-kinds=definite,indirect,possible \
        --errors-for-leak-kinds=definite,indirect,possible "$root/build/linux/examples/echo_server"; then
        failures+=("linux (echo server under valgrind)")
    fi

    echo "== installed library used from outside the tree"
    if ! bash "$root/tests/consumers/install/check-install.sh" "$root/build/linux"; then
        failures+=("linux (installed library)")
    fi
    # An application tested with a sanitizer links the sanitizer's build.
    for sanitizer in asan tsan; do
        echo "== installed linux-$sanitizer library used from outside the tree"
        if ! bash "$root/tests/consumers/install/check-install.sh" "$root/build/linux-$sanitizer"; then
            failures+=("linux-$sanitizer (installed library)")
        fi
    done
fi

if [ $run_windows = 1 ]; then
    for arch in i686 x86_64; do
        if ! bash "$root/scripts/test-windows.sh" --arch "$arch"; then
            failures+=("windows ($arch, under Wine)")
        fi
    done
    # The Microsoft-ABI DLLs (clang-cl) and the programs built against them, under Wine.
    bash "$root/scripts/test-msvc.sh" || failures+=("windows (Microsoft ABI, under Wine)")
fi

echo
if [ ${#failures[@]} -eq 0 ]; then
    echo "== all suites passed"
    exit 0
fi
for failure in "${failures[@]}"; do echo "FAILED: $failure"; done
exit 1
