# Wine settings for running the Windows build; source this file, then call
# quorvex_wine_prepare ARCH (win32 or win64) once before starting programs.
#
# The prefix lives under ${XDG_CACHE_HOME:-$HOME/.cache}/quorvex unless
# WINEPREFIX is set. It is created once, without a display and without the
# Mono and Gecko installers, under a lock so that parallel test runs do not
# race on the first start. Wine's own diagnostics are silenced.

export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# Console programs only: no window may open.
unset DISPLAY WAYLAND_DISPLAY

quorvex_wine_prepare() {
    local arch=${1:-win32}
    local cache=${XDG_CACHE_HOME:-$HOME/.cache}/quorvex
    export WINEARCH=$arch
    export WINEPREFIX=${WINEPREFIX:-$cache/wine-$arch}
    [ -f "$WINEPREFIX/system.reg" ] && return 0

    mkdir -p "$(dirname "$WINEPREFIX")" || return 1
    local log="$WINEPREFIX.init.log"
    (
        flock 9 || exit 1
        [ -f "$WINEPREFIX/system.reg" ] && exit 0
        wineboot -i >"$log" 2>&1 && wineserver -w >>"$log" 2>&1
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            echo "wine-env: creating the Wine prefix $WINEPREFIX failed; log follows" >&2
            cat "$log" >&2
            exit 1
        fi
    ) 9>"$WINEPREFIX.lock"
}
