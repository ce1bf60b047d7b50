#!/usr/bin/env bash
# Builds the Microsoft-ABI quorvex.dll and yelk.dll with clang-cl and
# lld-link (no Microsoft C++ standard library, no Windows SDK) and runs their
# tests: the DLLs' tables, and the test programs built in the same ABI under
# Wine.
#
#   scripts/test-msvc.sh [--arch i686|x86_64] [--build-dir DIR]
#
# Installs clang-14, lld-14, llvm-14 and Wine when they are missing (Debian,
# as root or through sudo). Exits non-zero after an "MSVC-ABI suite failed"
# line when any step fails. Environment: QUORVEX_WINE_TIMEOUT_FACTOR (default
# 4) multiplies every test timeout; WINEPREFIX overrides the Wine prefix.
set -u

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arch=i686
build_dir=""
while [ $# -gt 0 ]; do
    case $1 in
        --arch) arch=$2; shift 2 ;;
        --build-dir) build_dir=$2; shift 2 ;;
        *) echo "usage: $0 [--arch i686|x86_64] [--build-dir DIR]" >&2; exit 2 ;;
    esac
done
case $arch in
    i686) wine_arch=win32; wine_pkgs="wine wine32:i386" ;;
    x86_64) wine_arch=win64; wine_pkgs="wine wine64" ;;
    *) echo "unknown architecture: $arch" >&2; exit 2 ;;
esac
build_dir=${build_dir:-$root/build/msvc-$arch}
llvm=/usr/lib/llvm-14/bin

fail() {
    echo "MSVC-ABI suite failed ($arch): $*" >&2
    exit 1
}

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for pkg in cmake ninja-build clang-14 lld-14 llvm-14 $wine_pkgs; do installed "$pkg" || missing+=("$pkg"); done
if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    if [ "$arch" = i686 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        as_root dpkg --add-architecture i386 || fail "cannot add the i386 architecture"
    fi
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get update -qq || fail "apt-get update"
    as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
        fail "installing ${missing[*]}"
fi
for tool in clang-cl lld-link llvm-dlltool llvm-lib llvm-readobj llvm-undname; do
    [ -x "$llvm/$tool" ] || fail "$llvm/$tool is missing"
done

. "$root/scripts/wine-env.sh"
echo "== Wine prefix"
quorvex_wine_prepare "$wine_arch" || fail "creating the Wine prefix"
trap quorvex_wineserver_stop EXIT

mkdir -p "$build_dir" || fail "creating $build_dir"
jobs=$(nproc 2>/dev/null || echo 4)

echo "== configuring $build_dir"
cmake -S "$root" -B "$build_dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-clang-cl-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVEX_TEST_TIMEOUT_FACTOR="${QUORVEX_WINE_TIMEOUT_FACTOR:-4}" \
    >"$build_dir/configure.log" 2>&1 || { tail -40 "$build_dir/configure.log" >&2; fail "configure (see $build_dir/configure.log)"; }

echo "== building"
cmake --build "$build_dir" -j "$jobs" >"$build_dir/build.log" 2>&1 ||
    { grep -E -A8 'error|Error' "$build_dir/build.log" | head -80 >&2; fail "build (see $build_dir/build.log)"; }

echo "== testing under Wine"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" || fail "tests (see the output above)"

echo "MSVC-ABI suite passed ($arch)"
