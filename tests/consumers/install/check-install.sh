#!/usr/bin/env bash
# Installs a built tree into a temporary prefix, checks the exports of the
# installed libraries, and builds the consumer outside the source tree
# against it three ways: with find_package(quorvex 1.0), with
# `pkg-config --cflags --libs quorvex`, and with a plain compiler line
# (-lquorvex -lyelk). Each run must succeed; a find_package asking for the
# next major version must fail.
#
# A tree built with QUORVEX_TSAN or QUORVEX_ASAN gives its consumers the
# sanitizer flag through the CMake package and the pkg-config file; the plain
# line adds it by hand, as the README tells an application author to. A
# sanitizer report fails the run.
#
#   tests/consumers/install/check-install.sh BUILD_DIR
set -eu
build=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
major=${version%%.*}
sanitize=()
grep -q '^QUORVEX_TSAN:BOOL=ON' "$build/CMakeCache.txt" && sanitize=(-fsanitize=thread)
grep -q '^QUORVEX_ASAN:BOOL=ON' "$build/CMakeCache.txt" && sanitize=(-fsanitize=address,undefined -fno-sanitize=vptr)
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1}

# A consumer of a sanitizer build must be instrumented itself (through the
# flags its packaging handed it), or its own races would pass unseen.
check_instrumented() {
    [ ${#sanitize[@]} -eq 0 ] && return 0
    local symbol=__asan_init
    [ "${sanitize[0]}" = -fsanitize=thread ] && symbol=__tsan_init
    nm "$1" | grep -q "$symbol" || { echo "$1 is not built with ${sanitize[0]}" >&2; exit 1; }
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cp "$here/consumer.cpp" "$work/"
libdir=$(ls -d "$work"/prefix/lib* | head -1)

# 0. The installed libraries export their own interface only.
cmake -DNM=nm -DCXXFILT=c++filt -DLIBRARY="$libdir/libquorvex.so" -DYELK="$libdir/libyelk.so" \
    -P "$here/check_so_exports.cmake"

# 1. CMake package, with the version asked for.
cat >"$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(consumer CXX)
find_package(quorvex ${WANTED} REQUIRED)
add_executable(consumer consumer.cpp)
target_compile_definitions(consumer PRIVATE QUORVEX_EXPECTED_VERSION="${quorvex_VERSION}")
target_link_libraries(consumer PRIVATE quorvex::quorvex)
CMAKE
cmake -S "$work" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" -DWANTED="$major.0" >/dev/null
cmake --build "$work/build" >/dev/null
check_instrumented "$work/build/consumer"
LD_LIBRARY_PATH="$libdir" "$work/build/consumer"
if cmake -S "$work" -B "$work/build-next" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DWANTED="$((major + 1)).0" >"$work/next.log" 2>&1; then
    echo "find_package(quorvex $((major + 1)).0) accepted version $version" >&2
    exit 1
fi

# 2. pkg-config.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pc_version=$(pkg-config --modversion quorvex)
[ "$pc_version" = "$version" ] || { echo "quorvex.pc says $pc_version, the build $version" >&2; exit 1; }
pkg-config --exists "quorvex >= $major.0" "yelk = $version"
# shellcheck disable=SC2046 # the flags are separate words
g++ -std=c++17 -Wall -Wextra -Werror -DQUORVEX_EXPECTED_VERSION="\"$pc_version\"" "$work/consumer.cpp" \
    $(pkg-config --cflags --libs quorvex) -o "$work/consumer-pkg-config"
check_instrumented "$work/consumer-pkg-config"
LD_LIBRARY_PATH="$libdir" "$work/consumer-pkg-config"

# 3. Plain compiler line.
g++ -std=c++17 -Wall -Wextra -Werror ${sanitize[@]+"${sanitize[@]}"} "$work/consumer.cpp" \
    -I"$work/prefix/include" -L"$libdir" -lquorvex -lyelk -o "$work/consumer-plain"
LD_LIBRARY_PATH="$libdir" "$work/consumer-plain"
echo "installed library${sanitize[*]:+ (${sanitize[*]})}: find_package, pkg-config and -lquorvex consumers ran"
