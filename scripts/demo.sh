#!/usr/bin/env bash
# Builds quorvex and its demonstration program into build/ and runs it.
#
#   scripts/demo.sh
#
# Installs cmake, g++, ninja-build and liburing-dev when missing (Debian, as
# root or through sudo). The exit status is the demo's: 0 when every fact it
# checks holds.
set -eu

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$root/build

. "$root/scripts/lib.sh"
need_command cmake cmake
need_command g++ g++
need_command ninja ninja-build
need_file /usr/include/liburing.h liburing-dev
install_missing

# The test suite needs the GoogleTest sources (scripts/test.sh installs
# them); without them build/ is configured for the library and examples only.
tests=OFF
[ -f /usr/src/googletest/CMakeLists.txt ] && tests=ON
generator=()
[ -f "$build_dir/CMakeCache.txt" ] || generator=(-G Ninja)

echo "== configuring and building into $build_dir"
cmake -S "$root" -B "$build_dir" "${generator[@]}" -DQUORVEX_BUILD_TESTS=$tests -DQUORVEX_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$build_dir" --target demo

echo "== running build/examples/demo"
exec "$build_dir/examples/demo"
