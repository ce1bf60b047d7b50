#!/usr/bin/env bash
# Runs a Windows program under Wine: wine-run.sh ARCH PROGRAM [ARGS...].
# The build uses it as the emulator of cross-compiled tests; the exit status
# is the program's.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/wine-env.sh"
arch=$1
shift
quorvex_wine_prepare "$arch" || exit 125
if [ "$arch" = win64 ] && command -v wine64 >/dev/null 2>&1; then
    exec wine64 "$@"
fi
exec wine "$@"
