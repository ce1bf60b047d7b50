# Shell helpers shared by the scripts in this folder; source it:
#
#   . "$root/scripts/lib.sh"
#
# Packages (Debian): collect what is missing with need_package, need_command
# and need_file, then install it with install_missing (as root, or through
# sudo). The list is kept in the array `missing`.
#
# Architectures: every script that builds for Windows takes
#   --arch i686|x86_64|all   the targets to build and test (all: i686, then x86_64)
#   --build-dir DIR          the build directory (only with a single target)
# parse_arch_args parses both; a script gives its default target list.
# A Wine prefix serves one architecture: WINEPREFIX, when set, names the
# prefix of the 32-bit target, and the 64-bit target uses the same path with
# "-win64" appended (wine_prefix_for).
#
# Builds under Wine: build_and_test_under_wine configures, builds and tests
# one build directory, calling the script's own fail at the first step that
# fails.

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# installed PKG: true when the Debian package PKG (name[:arch]) is installed.
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
# need_package PKG...: notes every PKG that is not installed.
need_package() {
    local pkg
    for pkg in "$@"; do installed "$pkg" || missing+=("$pkg"); done
}
# need_command COMMAND PKG: notes PKG when COMMAND is not on the PATH.
need_command() { command -v "$1" >/dev/null 2>&1 || missing+=("$2"); }
# need_file FILE PKG: notes PKG when FILE does not exist.
need_file() { [ -e "$1" ] || missing+=("$2"); }

# install_missing: installs what need_* noted (adding the i386 architecture
# first when one of them is an i386 package); prints what it installs.
# Returns non-zero, after a line saying which step failed, when one did.
install_missing() {
    [ ${#missing[@]} -gt 0 ] || return 0
    echo "== installing: ${missing[*]}"
    case " ${missing[*]} " in
        *:i386\ *)
            if ! dpkg --print-foreign-architectures | grep -qx i386; then
                as_root dpkg --add-architecture i386 || { echo "cannot add the i386 architecture" >&2; return 1; }
            fi
            ;;
    esac
    as_root apt-get update -qq || { echo "apt-get update failed" >&2; return 1; }
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
        >/dev/null || { echo "installing ${missing[*]} failed" >&2; return 1; }
    missing=()
}

# parse_arch_args DEFAULT-ARCHES "$@": sets `arches` (a space-separated list
# of i686 and x86_64) and `build_dir` (empty unless given). Prints the usage
# and exits 2 on anything else, on an unknown architecture, or on
# --build-dir with more than one target.
parse_arch_args() {
    local usage="usage: $0 [--arch i686|x86_64|all] [--build-dir DIR]"
    arches=$1
    build_dir=""
    shift
    while [ $# -gt 0 ]; do
        case $1 in
            --arch) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; arches=$2; shift 2 ;;
            --build-dir) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; build_dir=$2; shift 2 ;;
            *) echo "$usage" >&2; exit 2 ;;
        esac
    done
    [ "$arches" = all ] && arches="i686 x86_64"
    local arch
    for arch in $arches; do
        case $arch in
            i686 | x86_64) ;;
            *) echo "unknown architecture: $arch" >&2; exit 2 ;;
        esac
    done
    if [ -n "$build_dir" ] && [ "$arches" != i686 ] && [ "$arches" != x86_64 ]; then
        echo "--build-dir needs a single --arch" >&2
        exit 2
    fi
}

# wine_prefix_for ARCH FIRST-PREFIX: prints the prefix for ARCH given the
# 32-bit one (empty: the default prefix under the cache, see wine-env.sh).
wine_prefix_for() {
    local prefix=$2
    if [ -n "$prefix" ] && [ "$1" = x86_64 ]; then prefix=$prefix-win64; fi
    printf '%s' "$prefix"
}

# build_and_test_under_wine DIR WHAT CMAKE-OPTIONS...: configures DIR from
# the tree at $root with the options, builds it with $jobs jobs and runs its
# tests through CTest (the programs under Wine, by the toolchain's
# emulator), keeping configure.log and build.log in DIR. At the first step
# that fails it shows the log's end and calls fail (the caller's) naming the
# step, after "WHAT: " unless WHAT is empty.
build_and_test_under_wine() {
    local dir=$1 what=${2:+$2: }
    shift 2
    echo "== ${what}configuring $dir"
    cmake -S "$root" -B "$dir" "$@" >"$dir/configure.log" 2>&1 ||
        { tail -40 "$dir/configure.log" >&2; fail "${what}configure (see $dir/configure.log)"; }
    echo "== ${what}building"
    cmake --build "$dir" -j "${jobs:-4}" >"$dir/build.log" 2>&1 ||
        { grep -E -A8 'error|Error' "$dir/build.log" | head -80 >&2; fail "${what}build (see $dir/build.log)"; }
    echo "== ${what}testing under Wine"
    ctest --test-dir "$dir" --output-on-failure -j "${jobs:-4}" || fail "${what}tests (see the output above)"
}
