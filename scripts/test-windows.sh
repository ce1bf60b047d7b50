#!/usr/bin/env bash
# Builds the Windows DLLs with MinGW-w64 and runs the test suite under Wine.
#
#   scripts/test-windows.sh [--arch i686|x86_64|all] [--build-dir DIR]
#
# Without --arch the i686 target alone; with --arch all, i686 then x86_64
# (each in its own run of this script, see WINEPREFIX below).
#
# Installs the cross compiler and Wine when they are missing (Debian, as
# root or through sudo). The suite includes the check of quorvex.dll's
# import and export tables and the external program built against the
# installed library; then the demo runs under Wine and its output is
# compared with the Linux demo's. Exits non-zero after a "Windows suite failed" line when
# any step fails.
#
# Environment: QUORVEX_WINE_TIMEOUT_FACTOR (default 4) multiplies every test
# timeout; WINEPREFIX overrides the prefix under ~/.cache/quorvex (wine-win32
# or wine-win64): it names the prefix of the i686 target, and the x86_64
# target uses the same path with "-win64" appended (a prefix serves one
# architecture), as scripts/test.sh and scripts/test-msvc.sh do;
# QUORVEX_LINUX_DEMO names the Linux demo whose output the Windows demo must
# match (default build/linux/examples/demo, skipped when absent).
set -u

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/lib.sh"
parse_arch_args i686 "$@"
if [ "$arches" != i686 ] && [ "$arches" != x86_64 ]; then
    status=0
    for arch in $arches; do
        bash "$0" --arch "$arch" || status=1
    done
    exit $status
fi
arch=$arches
# WINEPREFIX names the i686 prefix whichever target runs: the x86_64 run
# derives its own from it, so that a prefix never serves both.
WINEPREFIX=$(wine_prefix_for "$arch" "${WINEPREFIX:-}")
if [ -n "$WINEPREFIX" ]; then export WINEPREFIX; else unset WINEPREFIX; fi
case $arch in
    i686) wine_arch=win32; compiler_pkg=g++-mingw-w64-i686-posix; wine_pkgs="wine wine32:i386" ;;
    x86_64) wine_arch=win64; compiler_pkg=g++-mingw-w64-x86-64-posix; wine_pkgs="wine wine64" ;;
esac
build_dir=${build_dir:-$root/build/windows-$arch}

fail() {
    echo "Windows suite failed ($arch): $*" >&2
    exit 1
}

# ---- tools ------------------------------------------------------------------

need_command cmake cmake
need_command "$arch-w64-mingw32-g++-posix" "$compiler_pkg"
need_file /usr/src/googletest/CMakeLists.txt googletest
need_package $wine_pkgs
install_missing || fail "installing the tools"

# ---- Wine prefix --------------------------------------------------------------

. "$root/scripts/wine-env.sh"
echo "== Wine prefix"
quorvex_wine_prepare "$wine_arch" || fail "creating the Wine prefix"
trap quorvex_wineserver_stop EXIT

# ---- build and test -----------------------------------------------------------

mkdir -p "$build_dir" || fail "creating $build_dir"
jobs=$(nproc 2>/dev/null || echo 4)

build_and_test_under_wine "$build_dir" "" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/toolchain-mingw-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVEX_WERROR=ON -DQUORVEX_BUILD_TESTS=ON \
    -DQUORVEX_TEST_TIMEOUT_FACTOR="${QUORVEX_WINE_TIMEOUT_FACTOR:-4}"

# The demonstration program prints facts, not timings: under Wine it must
# print what the Linux build's demo prints (when that build is there: the
# Linux part of scripts/test.sh runs first), line endings aside.
echo "== demo under Wine"
linux_demo=${QUORVEX_LINUX_DEMO:-$root/build/linux/examples/demo}
"$root/scripts/wine-run.sh" "$wine_arch" "$build_dir/bin/demo.exe" 2>&1 | tr -d '\r' >"$build_dir/demo.out"
[ "${PIPESTATUS[0]}" = 0 ] || { cat "$build_dir/demo.out" >&2; fail "demo (see $build_dir/demo.out)"; }
if [ -x "$linux_demo" ]; then
    "$linux_demo" >"$build_dir/demo.linux.out" 2>&1 || fail "Linux demo ($linux_demo)"
    diff -u "$build_dir/demo.linux.out" "$build_dir/demo.out" >&2 ||
        fail "the demo's output under Wine differs from Linux (diff above)"
    echo "demo: same output as on Linux"
else
    echo "demo: every check held (no Linux demo at $linux_demo to compare with)"
fi

echo "Windows suite passed ($arch)"
