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
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        quorvex_wine_create || return 1
    fi
    quorvex_wineserver_start
}

# The server of the prefix and Wine's own service processes, started apart
# from any test with their output closed. Left to a program's first start,
# they would inherit that program's output and keep it open for as long as
# they serve others, so that a test runner would see the program end only
# when the last one ended. The server stays a minute after its last client.
# Under the lock, a caller that finds it running goes on at once.
quorvex_wineserver_start() {
    (
        flock 9 || exit 1
        # 9>&-: the processes that outlive this call must not hold the lock.
        if wineserver -p60 </dev/null >/dev/null 2>&1 9>&-; then
            wine cmd.exe /c exit </dev/null >/dev/null 2>&1 9>&-
        fi
        exit 0
    ) 9>"$WINEPREFIX.lock"
}

# Ends the prefix's server and every Wine process of the prefix.
quorvex_wineserver_stop() {
    wineserver -k </dev/null >/dev/null 2>&1 || true
}

# Creates the prefix once; parallel callers wait on the lock for the first.
quorvex_wine_create() {
    mkdir -p "$(dirname "$WINEPREFIX")" || return 1
    local log="$WINEPREFIX.init.log"
    (
        flock 9 || exit 1
        [ -f "$WINEPREFIX/system.reg" ] && exit 0
        wineboot -i </dev/null >"$log" 2>&1 9>&- && wineserver -w >>"$log" 2>&1 9>&-
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            echo "wine-env: creating the Wine prefix $WINEPREFIX failed; log follows" >&2
            cat "$log" >&2
            exit 1
        fi
    ) 9>"$WINEPREFIX.lock"
}
