#!/usr/bin/env bash
# Builds the Microsoft-ABI quorvex.dll and yelk.dll with clang-cl and
# lld-link (no Microsoft C++ standard library, no Windows SDK) and runs their
# tests: the DLLs' tables, and the test programs built in the same ABI, under
# Wine.
#
#   scripts/test-msvc.sh [--arch i686|x86_64|all] [--build-dir DIR]
#
# Without --arch both targets are built and tested, i686 first (build/msvc-i686,
# build/msvc-x86_64). Installs clang-14, lld-14, llvm-14 and Wine when they
# are missing (Debian, as root or through sudo). Prints "MSVC-ABI suite
# passed" or an "MSVC-ABI suite failed" line naming the step, and exits
# non-zero when any step failed.
#
# Environment: QUORVEX_WINE_TIMEOUT_FACTOR (default 4) multiplies every test
# timeout. WINEPREFIX, when set, names the prefix of the 32-bit run; the
# 64-bit run uses the same path with "-win64" appended (a prefix serves one
# architecture), as scripts/test.sh does.
set -u

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/lib.sh"
parse_arch_args "i686 x86_64" "$@"
llvm=/usr/lib/llvm-14/bin

fail() {
    echo "MSVC-ABI suite failed: $*" >&2
    exit 1
}

# ---- tools ------------------------------------------------------------------------

need_package cmake ninja-build clang-14 lld-14 llvm-14 wine
case " $arches " in *" i686 "*) need_package wine32:i386 ;; esac
case " $arches " in *" x86_64 "*) need_package wine64 ;; esac
install_missing || fail "installing the tools"
for tool in clang-cl lld-link llvm-dlltool llvm-lib llvm-readobj llvm-undname; do
    [ -x "$llvm/$tool" ] || fail "$llvm/$tool is missing"
done

# ---- build and test, per architecture -------------------------------------------

. "$root/scripts/wine-env.sh"
jobs=$(nproc 2>/dev/null || echo 4)
first_prefix=${WINEPREFIX:-}

# run_arch ARCH: configures, builds and tests one target in its own Wine prefix.
run_arch() {
    local arch=$1 wine_arch=win32 dir=${build_dir:-$root/build/msvc-$1}
    [ "$arch" = x86_64 ] && wine_arch=win64
    WINEPREFIX=$(wine_prefix_for "$arch" "$first_prefix")
    if [ -n "$WINEPREFIX" ]; then export WINEPREFIX; else unset WINEPREFIX; fi
    echo "== $arch: Wine prefix"
    quorvex_wine_prepare "$wine_arch" || fail "$arch: creating the Wine prefix"
    mkdir -p "$dir" || fail "$arch: creating $dir"
    build_and_test_under_wine "$dir" "$arch" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/toolchain-clang-cl-$arch.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUORVEX_TEST_TIMEOUT_FACTOR="${QUORVEX_WINE_TIMEOUT_FACTOR:-4}"
    quorvex_wineserver_stop
}

trap quorvex_wineserver_stop EXIT
for arch in $arches; do run_arch "$arch"; done
echo "MSVC-ABI suite passed ($arches)"
