#!/usr/bin/env bash
# Installs a built tree into a temporary prefix, checks the exports of the
# installed libraries, and builds two programs outside the source tree
# against it: one with find_package(quorvex), one with a plain compiler line
# (-lquorvex). Both must run.
#
#   tests/install/check-install.sh BUILD_DIR
set -eu
build=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cp "$here/consumer.cpp" "$work/"
libdir=$(ls -d "$work"/prefix/lib* | head -1)

# 0. The installed libraries export their own interface only.
cmake -DNM=nm -DCXXFILT=c++filt -DLIBRARY="$libdir/libquorvex.so" -DYELK="$libdir/libyelk.so" \
    -P "$here/check_so_exports.cmake"

# 1. CMake package.
cat >"$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(consumer CXX)
find_package(quorvex REQUIRED)
add_executable(consumer consumer.cpp)
target_link_libraries(consumer PRIVATE quorvex::quorvex)
CMAKE
cmake -S "$work" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/build/consumer"

# 2. Plain compiler line.
g++ -std=c++17 -Wall -Wextra -Werror "$work/consumer.cpp" -I"$work/prefix/include" -L"$libdir" -lquorvex -lyelk \
    -o "$work/consumer-plain"
LD_LIBRARY_PATH="$libdir" "$work/consumer-plain"
echo "installed library: find_package and -lquorvex consumers ran"
