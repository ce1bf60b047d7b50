#!/usr/bin/env bash
# Measures quorvex side by side with Boost.Asio, libuv, oneTBB and a
# std::mutex/deque/condition_variable baseline (bench/compare, workloads
# below), then runs the project's own benchmarks (bench/quorvex_bench, with
# its one-, two- and four-producer loop cases, and bench/quorvex_fn_bench), and
# prints one table: each library's figure, quorvex against the best peer and
# a verdict.
#
#   scripts/compare.sh [--full] [--shared | --readme] [--markdown] [--no-own] [WORKLOAD...]
#
#   W1   one producer posts N counting tasks to a one-thread loop; drain, join
#   W1m  four producers post those N tasks to one loop at once
#   W2   one task hops between two loops M times (us per hop)
#   W3   M waiting posts of a trivial task to a loop (us per call)
#   W4   four producers feed a pool of 2, 4, 8 workers with ~200 ns tasks
#   W5   2000 delayed tasks of 1..200 ms: lateness p50/p99/max, early runs
#   W6   idle loop + pool of 4: CPU time and context switches in 2 s
#   W7   TCP echo on 127.0.0.1 on one I/O loop (ping-pong and streaming)
#   W2p  a pool task that posts its successor, M times, 4 workers (us per hop)
#   W3p  M waiting posts of a trivial task to a pool of 4 (us per call)
#   W8t  the trickle: one producer posts a task every 100 us to a loop,
#        10000 tasks; process CPU per task (producer included), p50/p99
#        post-to-run latency
#   W8p  the trickle into a pool of 4
#
# The loop workloads run on quorvex, asio, libuv and std; the pool ones (W4,
# W2p, W3p, W8p) on quorvex, asio, tbb and std (libuv's threadpool takes work
# only from its loop thread); W8p also the "tbb_run" way.
#
# Without workload names, all of them. --full: the full counts (W2/W3 and
# W2p M=200000, W3p M=50000, W4 4x500000, W1 also with self-deleting tasks);
# without it W2/W3/W2p M=100000, W3p M=20000, W4 4x125000. --no-own leaves
# out the project's own benchmarks. --markdown prints the tables as markdown.
#
# --shared: the shared-CPU mode. The workloads (default: all but W6 and W7,
# which are left out of it, as are the own benchmarks) run under taskset on
# few CPUs with busy threads (endless shell loops pinned to the same CPUs)
# beside them, in each setting: by default on the first CPU of SHARED_CPUS
# alone, on SHARED_CPUS with 1 busy thread and with 4 (SHARED_CPUS default
# "0,1": CPU 0; CPUs 0 and 1). SHARED_SETTINGS, when set, gives the settings
# itself as CPUS:BUSY words ("0:0 0,1:1 0,1:4" is the default). Each setting
# gets its rounds (interleaved as below) and a table of its own, and a last
# table puts quorvex's ratio to the best peer of every setting side by side.
# The busy threads are stopped after each setting and on every way out of
# the script (exit, interrupt, termination).
#
# --readme: what the README's Performance section shows, from one run: the
# workloads of --shared on free cores first (all CPUs, or FREE_CPUS when set,
# nothing busy beside them), then in the shared settings; markdown tables.
#
# FREE_CPUS (any mode): run the free-core workloads under taskset on those
# CPUs (W6 and W7 included).
#
# Builds a Release tree in build/compare (QUORVEX_BUILD_BENCH=ON; JOBS, when
# set, caps the parallel build jobs); installs the peers and Google Benchmark
# when missing (Debian, as root or through sudo). The programs run one after
# another in interleaved rounds (quorvex, asio, libuv, tbb, std, then again),
# one process per program and workload, so that drift of the machine hits
# every library alike; W6 runs once for all programs at the same time; W7 in
# rounds of its own.
#
# Environment: ROUNDS (default 2), OUT (results, default
# build/compare/results), TIMEOUT (seconds per program and workload,
# default 90). The machine is shared and noisy: compare ratios from one run
# only, and count +-15% as a tie.
set -u

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/compare
programs=$build/bench/compare
full=0
own=1
shared=0
readme=0
markdown=0
want=""
for arg in "$@"; do
    case $arg in
        --full) full=1 ;;
        --shared) shared=1 ;;
        --readme) readme=1 ;;
        --markdown) markdown=1 ;;
        --no-own) own=0 ;;
        W1 | W1m | W[2-7] | W2p | W3p | W8t | W8p) want="$want $arg " ;;
        -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
        *) echo "unknown argument: $arg (see --help)" >&2; exit 2 ;;
    esac
done
[ "$shared" = 1 ] && [ "$readme" = 1 ] && { echo "--shared and --readme exclude each other" >&2; exit 2; }
loop_and_pool=" W1  W1m  W2  W3  W4  W5  W2p  W3p  W8t  W8p "
if [ "$shared" = 1 ] || [ "$readme" = 1 ]; then
    [ -n "$want" ] || want=$loop_and_pool
    want=${want// W6 /}
    want=${want// W7 /}
    [[ "$want" == *W* ]] || { echo "W6 and W7 run on free cores only (not with --shared or --readme)" >&2; exit 2; }
    own=0
fi
[ "$readme" = 1 ] && markdown=1
[ -n "$want" ] || want="$loop_and_pool W6  W7 "
has() { [[ "$want" == *" $1 "* ]]; }
ROUNDS=${ROUNDS:-2}
OUT=${OUT:-$build/results}
TIMEOUT=${TIMEOUT:-90}
start=$(date +%s)
say() { echo "[$(($(date +%s) - start))s] $*" >&2; }

# ---- packages and build ------------------------------------------------------

. "$root/scripts/lib.sh"
need_package cmake ninja-build g++ pkg-config python3 libboost-dev libuv1-dev libtbb-dev libbenchmark-dev
if [ ${#missing[@]} -gt 0 ] && command -v apt-get >/dev/null; then
    install_missing
fi

mkdir -p "$build"
say "building $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEX_BUILD_BENCH=ON \
    -DQUORVEX_BUILD_TESTS=OFF -DQUORVEX_BUILD_EXAMPLES=OFF -DQUORVEX_WERROR=OFF >"$build.configure.log" 2>&1 ||
    { tail -20 "$build.configure.log" >&2; exit 1; }
if ! grep -q 'compare_quorvex' "$build/build.ninja" 2>/dev/null; then
    grep 'bench/compare' "$build.configure.log" >&2
    exit 1
fi
comparison=(compare_quorvex compare_asio compare_libuv compare_tbb compare_std
            w7_load w7_server_quorvex w7_server_asio w7_server_libuv)
jobs=()
[ -n "${JOBS:-}" ] && jobs=(-j "$JOBS")
cmake --build "$build" "${jobs[@]}" --target "${comparison[@]}" >"$build.build.log" 2>&1 ||
    { grep -E -A5 'error' "$build.build.log" | head -40 >&2; exit 1; }
# The project's own benchmarks: one that does not build is left out.
if [ "$own" = 1 ]; then
    for bench in quorvex_bench quorvex_fn_bench; do
        rm -f "$build/bench/$bench"
        cmake --build "$build" "${jobs[@]}" --target "$bench" >>"$build.build.log" 2>&1 ||
            say "$bench does not build: left out"
    done
fi

if [ "$full" = 0 ]; then
    export BENCH_W2_HOPS=100000 BENCH_W3_CALLS=100000 BENCH_W4_TASKS_PER_PRODUCER=125000
    export BENCH_W2P_HOPS=100000 BENCH_W3P_CALLS=20000 BENCH_W1_SELF_DELETING=0
    profile="short counts (W2/W3/W2p M=100000, W3p M=20000, W4 4x125000)"
else
    unset BENCH_W2_HOPS BENCH_W3_CALLS BENCH_W4_TASKS_PER_PRODUCER BENCH_W1_SELF_DELETING
    unset BENCH_W2P_HOPS BENCH_W3P_CALLS
    profile="full counts"
fi
unset BENCH_W1_TASKS

mkdir -p "$OUT"
rm -f "$OUT"/results_*.jsonl "$OUT"/*.err "$OUT"/*.txt

# Runs one program on one workload, appending its JSON lines to the output
# file; its stderr goes to $OUT/<lib>.err, cut after 200 lines.
run_one() {  # lib output workload [command prefix...]
    local lib=$1 out=$2 workload=$3 rc
    shift 3
    timeout "$TIMEOUT" "$@" "$programs/compare_$lib" "$workload" 2>&1 >>"$out" |
        awk 'NR <= 200 { print } END { if (NR > 200) print "... " NR - 200 " more lines" }' >>"$OUT/$lib.err"
    rc=${PIPESTATUS[0]}
    [ "$rc" = 0 ] || say "$lib $workload: exit $rc$([ "$rc" = 124 ] && echo ' (timeout)'); stderr: $OUT/$lib.err"
}

# The free-core runs' command prefix: taskset on FREE_CPUS, when set.
free_pin=()
[ -n "${FREE_CPUS:-}" ] && free_pin=(taskset -c "$FREE_CPUS")

# W7: the load generator against one echo server (quorvex_epoll: the quorvex
# server on its epoll backend, shown beside quorvex, never a peer).
run_w7() {  # name output
    local name=$1 out=$2 rc
    local envs=(env -u QUORVEX_PORT_BACKEND)
    [ "$name" = quorvex_epoll ] && envs=(env QUORVEX_PORT_BACKEND=epoll)
    timeout "$TIMEOUT" "${free_pin[@]}" "${envs[@]}" "$programs/w7_load" "$name" "$programs/w7_server_${name%_epoll}" 2>&1 >>"$out" |
        awk 'NR <= 200 { print } END { if (NR > 200) print "... " NR - 200 " more lines" }' >>"$OUT/w7_$name.err"
    rc=${PIPESTATUS[0]}
    [ "$rc" = 0 ] || say "W7 $name: exit $rc$([ "$rc" = 124 ] && echo ' (timeout)'); stderr: $OUT/w7_$name.err"
}

# Which programs take part in a workload.
libs_for() {
    case $1 in
        W4 | W2p | W3p | W8p) echo quorvex asio tbb std ;;
        W6) echo quorvex asio libuv tbb std ;;
        *) echo quorvex asio libuv std ;;
    esac
}

# ---- W1 .. W5, W2p, W3p, W8t, W8p: interleaved rounds, per setting -----------

# One round of every selected loop and pool workload into file $1, each
# program under the command prefix that follows (taskset, or nothing).
run_round() {  # output label [command prefix...]
    local f=$1 label=$2 lib w
    shift 2
    for lib in quorvex asio libuv tbb std; do
        for w in W1 W1m W2 W3 W4 W5 W2p W3p W8t W8p; do
            has "$w" || continue
            [[ " $(libs_for "$w") " == *" $lib "* ]] || continue
            say "round $round${label:+, $label}: $lib $w"
            run_one "$lib" "$f" "$w" "$@"
        done
    done
}

# The busy threads of the current setting: endless shell loops pinned to the
# setting's CPUs, stopped (and reaped) after the setting and on every way out.
busy_pids=()
stop_busy() {
    if [ ${#busy_pids[@]} -gt 0 ]; then
        kill "${busy_pids[@]}" 2>/dev/null
        wait "${busy_pids[@]}" 2>/dev/null
    fi
    busy_pids=()
    return 0
}
trap 'stop_busy' EXIT
trap 'stop_busy; exit 130' INT
trap 'stop_busy; exit 143' TERM
trap 'stop_busy; exit 129' HUP

# The settings: "free" (all CPUs, or FREE_CPUS) and CPUS:BUSY words.
shared_cpus=${SHARED_CPUS:-0,1}
settings=""
[ "$shared" = 0 ] && settings="free"
if [ "$shared" = 1 ] || [ "$readme" = 1 ]; then
    settings="$settings ${SHARED_SETTINGS:-${shared_cpus%%,*}:0 $shared_cpus:1 $shared_cpus:4}"
fi
for setting in $settings; do
    case $setting in
        free | [0-9]*:[0-9]*) ;;
        *) echo "bad setting '$setting' (CPUS:BUSY, e.g. 0,1:4)" >&2; exit 2 ;;
    esac
done

# setting_label SETTING: how tables and progress lines name it.
setting_label() {
    local cpus=${1%%:*} busy=${1##*:} n
    if [ "$1" = free ]; then
        [ -n "${FREE_CPUS:-}" ] && echo "free: CPUs $FREE_CPUS" || echo "free: all $(nproc) CPUs"
        return
    fi
    n=$(echo "$cpus" | tr ',' '\n' | wc -l)
    [ "$n" = 1 ] && n="1 CPU ($cpus)" || n="$n CPUs ($cpus)"
    case $busy in
        0) echo "$n" ;;
        1) echo "$n + 1 busy thread" ;;
        *) echo "$n + $busy busy threads" ;;
    esac
}

groups=()  # report.py arguments: --setting LABEL FILE... per setting
nfiles=0
for setting in $settings; do
    label=$(setting_label "$setting")
    groups+=(--setting "$label")
    tag=free
    if [ "$setting" = free ]; then
        pin=("${free_pin[@]}")
    else
        cpus=${setting%%:*}
        busy=${setting##*:}
        tag=shared_${cpus//,/_}_$busy
        pin=(taskset -c "$cpus")
        for _ in $(seq 1 "$busy"); do
            taskset -c "$cpus" sh -c 'while :; do :; done' &
            busy_pids+=($!)
        done
    fi
    for round in $(seq 1 "$ROUNDS"); do
        f=$OUT/results_${tag}_round$round.jsonl
        : >"$f"
        run_round "$f" "$([ "$setting" = free ] || echo "$label")" "${pin[@]}"
        [ -s "$f" ] && groups+=("$f") && nfiles=$((nfiles + 1))
    done
    stop_busy

    # W6 and W7 belong to the free cores only.
    [ "$setting" = free ] || continue
    if has W6; then
        say "W6: idle CPU, all programs at once (3 x 2 s)"
        for lib in $(libs_for W6); do run_one "$lib" "$OUT/results_w6_$lib.jsonl" W6 "${free_pin[@]}" & done
        wait
        cat "$OUT"/results_w6_*.jsonl >"$OUT/results_w6.jsonl"
        rm -f "$OUT"/results_w6_*.jsonl
        groups+=("$OUT/results_w6.jsonl")
        nfiles=$((nfiles + 1))
    fi
    if has W7; then
        for round in $(seq 1 "$ROUNDS"); do
            f=$OUT/results_w7_round$round.jsonl
            : >"$f"
            for name in quorvex quorvex_epoll asio libuv; do
                say "W7 round $round: $name"
                run_w7 "$name" "$f"
            done
            groups+=("$f")
            nfiles=$((nfiles + 1))
        done
    fi
done

# ---- the project's own benchmarks ---------------------------------------------

if [ "$own" = 1 ]; then
    : >"$OUT/own.txt"
    for bench in quorvex_bench quorvex_fn_bench; do
        [ -x "$build/bench/$bench" ] || continue
        say "bench/$bench"
        # The I/O loop's trace line goes to stdout: the results go to a file.
        "${free_pin[@]}" "$build/bench/$bench" --benchmark_out="$OUT/$bench.txt" --benchmark_out_format=console \
            >/dev/null 2>"$OUT/$bench.err" || say "$bench failed; stderr: $OUT/$bench.err"
        cat "$OUT/$bench.txt" >>"$OUT/own.txt" 2>/dev/null
    done
fi
say "done"

# ---- report --------------------------------------------------------------------

[ "$nfiles" -gt 0 ] || { say "no results"; exit 1; }
load=$(cut -d' ' -f1-3 /proc/loadavg)
machine="$(nproc --all) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), Linux $(uname -r), load average $load at the end"
commit=$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)
echo
echo "quorvex vs peers ($(echo $want)): $profile, $ROUNDS rounds x 3 reps, median; commit $commit, $(date -u '+%Y-%m-%d %H:%M UTC')"
report_args=(--machine "$machine")
[ "$markdown" = 1 ] && report_args+=(--markdown)
python3 "$root/bench/compare/report.py" "${report_args[@]}" "${groups[@]}" | tee "$OUT/report.txt"
echo
echo "Packages:"
dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Version}\n' libboost-dev 'libboost1.*-dev' libuv1-dev \
    libtbb-dev g++ 2>/dev/null | awk '$1 == "ii" { print "  " $2 " " $3 }' | tee -a "$OUT/report.txt"
if [ -s "$OUT/own.txt" ]; then
    echo
    echo "The project's own benchmarks (bench/quorvex_bench, bench/quorvex_fn_bench):"
    cat "$OUT/own.txt"
fi
echo "Raw lines: $OUT/results_*.jsonl; table: $OUT/report.txt"
