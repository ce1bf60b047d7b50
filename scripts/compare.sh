#!/usr/bin/env bash
# Measures quorvex side by side with Boost.Asio, libuv, oneTBB and a
# std::mutex/deque/condition_variable baseline (bench/compare, workloads
# below), then runs the project's own benchmarks (bench/quorvex_bench, with
# its one-, two- and four-producer loop cases, and bench/quorvex_fn_bench), and
# prints one table: each library's figure, quorvex against the best peer and
# a verdict.
#
#   scripts/compare.sh [--full] [--shared] [W1 W1m W2 .. W7] [--no-own]
#
#   W1   one producer posts N counting tasks to a one-thread loop; drain, join
#   W1m  four producers post those N tasks to one loop at once
#   W2   one task hops between two loops M times (us per hop)
#   W3   M waiting posts of a trivial task to a loop (us per call)
#   W4   four producers feed a pool of 2, 4, 8 workers with ~200 ns tasks
#   W5   2000 delayed tasks of 1..200 ms: lateness p50/p99/max, early runs
#   W6   idle loop + pool of 4: CPU time and context switches in 2 s
#   W7   TCP echo on 127.0.0.1 on one I/O loop (ping-pong and streaming)
#
# Without workload names, all of them. --full: the full counts (W2/W3
# M=200000, W4 4x500000, W1 also with self-deleting tasks); without it W2/W3
# M=100000, W4 4x125000. --no-own leaves out the project's own benchmarks.
#
# --shared: the shared-CPU mode. The workloads named (default W2 W3; W1 W1m
# W2 W3 W4 W5 may be named) run under taskset on few CPUs with busy threads
# (endless shell loops on the same CPUs) beside them, in each setting of
# SHARED_SETTINGS (default "0:0 0,1:1 0,1:4": CPU 0 alone; CPUs 0 and 1
# with 1 busy thread; CPUs 0 and 1 with 4 busy threads), interleaved rounds
# as above; each row's param names its setting ("cpus=0,1 busy=4"). The
# busy threads are stopped after each setting, also when the script is
# interrupted. The own benchmarks, W6 and W7 are left out.
#
# Builds a Release tree in build/compare (QUORVEX_BUILD_BENCH=ON); installs
# the peers and Google Benchmark when missing (Debian, as root or through
# sudo). The programs run one after another in interleaved rounds (quorvex,
# asio, libuv, tbb, std, then again), one process per program and workload,
# so that drift of the machine hits every library alike; W6 runs once for
# all programs at the same time; W7 in rounds of its own.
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
want=""
for arg in "$@"; do
    case $arg in
        --full) full=1 ;;
        --shared) shared=1 ;;
        --no-own) own=0 ;;
        W1 | W1m | W[2-7]) want="$want $arg " ;;
        -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
        *) echo "unknown argument: $arg (see --help)" >&2; exit 2 ;;
    esac
done
if [ "$shared" = 1 ]; then
    [ -n "$want" ] || want=" W2  W3 "
    want=${want// W6 /}
    want=${want// W7 /}
    own=0
fi
[ -n "$want" ] || want=" W1  W1m  W2  W3  W4  W5  W6  W7 "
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
cmake --build "$build" --target "${comparison[@]}" >"$build.build.log" 2>&1 ||
    { grep -E -A5 'error' "$build.build.log" | head -40 >&2; exit 1; }
# The project's own benchmarks: one that does not build is left out.
if [ "$own" = 1 ]; then
    for bench in quorvex_bench quorvex_fn_bench; do
        rm -f "$build/bench/$bench"
        cmake --build "$build" --target "$bench" >>"$build.build.log" 2>&1 || say "$bench does not build: left out"
    done
fi

if [ "$full" = 0 ]; then
    export BENCH_W2_HOPS=100000 BENCH_W3_CALLS=100000 BENCH_W4_TASKS_PER_PRODUCER=125000
    export BENCH_W1_SELF_DELETING=0
    profile="short counts (W2/W3 M=100000, W4 4x125000)"
else
    unset BENCH_W2_HOPS BENCH_W3_CALLS BENCH_W4_TASKS_PER_PRODUCER BENCH_W1_SELF_DELETING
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

# W7: the load generator against one echo server (quorvex_epoll: the quorvex
# server on its epoll backend, shown beside quorvex, never a peer).
run_w7() {  # name output
    local name=$1 out=$2 rc
    local envs=(env -u QUORVEX_PORT_BACKEND)
    [ "$name" = quorvex_epoll ] && envs=(env QUORVEX_PORT_BACKEND=epoll)
    timeout "$TIMEOUT" "${envs[@]}" "$programs/w7_load" "$name" "$programs/w7_server_${name%_epoll}" 2>&1 >>"$out" |
        awk 'NR <= 200 { print } END { if (NR > 200) print "... " NR - 200 " more lines" }' >>"$OUT/w7_$name.err"
    rc=${PIPESTATUS[0]}
    [ "$rc" = 0 ] || say "W7 $name: exit $rc$([ "$rc" = 124 ] && echo ' (timeout)'); stderr: $OUT/w7_$name.err"
}

# Which programs take part in a workload.
libs_for() {
    case $1 in
        W4) echo quorvex asio tbb std ;;
        W6) echo quorvex asio libuv tbb std ;;
        *) echo quorvex asio libuv std ;;
    esac
}

# ---- W1 .. W5, interleaved rounds --------------------------------------------

# One round of W1 .. W5 into file $1; with a setting ($2 CPUs, $3 busy
# threads), under taskset on those CPUs, the setting added to each param.
run_round() {  # output [cpus busy]
    local f=$1 cpus=${2:-} busy=${3:-} round_file
    for lib in quorvex asio libuv tbb std; do
        for w in W1 W1m W2 W3 W4 W5; do
            has "$w" || continue
            [[ " $(libs_for "$w") " == *" $lib "* ]] || continue
            if [ -z "$cpus" ]; then
                say "round $round: $lib $w"
                run_one "$lib" "$f" "$w"
            else
                say "round $round, cpus=$cpus busy=$busy: $lib $w"
                round_file=$f.setting
                : >"$round_file"
                run_one "$lib" "$round_file" "$w" taskset -c "$cpus"
                sed -E "s/\"param\":\"([^\"]*)\"/\"param\":\"\1 cpus=$cpus busy=$busy\"/" "$round_file" >>"$f"
                rm -f "$round_file"
            fi
        done
    done
}

busy_pids=()
stop_busy() {
    [ ${#busy_pids[@]} -gt 0 ] && kill "${busy_pids[@]}" 2>/dev/null
    busy_pids=()
    return 0
}

files=()
if [ "$shared" = 0 ]; then
    for round in $(seq 1 "$ROUNDS"); do
        f=$OUT/results_round$round.jsonl
        : >"$f"
        run_round "$f"
        [ -s "$f" ] && files+=("$f")
    done
else
    trap 'stop_busy' EXIT
    trap 'stop_busy; exit 130' INT TERM
    for setting in ${SHARED_SETTINGS:-0:0 0,1:1 0,1:4}; do
        cpus=${setting%%:*}
        busy=${setting##*:}
        for _ in $(seq 1 "$busy"); do
            taskset -c "$cpus" sh -c 'while :; do :; done' &
            busy_pids+=($!)
        done
        for round in $(seq 1 "$ROUNDS"); do
            f=$OUT/results_shared_${cpus//,/_}_${busy}_round$round.jsonl
            : >"$f"
            run_round "$f" "$cpus" "$busy"
            [ -s "$f" ] && files+=("$f")
        done
        stop_busy
    done
fi

# ---- W6, all programs at once --------------------------------------------------

if has W6; then
    say "W6: idle CPU, all programs at once (3 x 2 s)"
    for lib in $(libs_for W6); do run_one "$lib" "$OUT/results_w6_$lib.jsonl" W6 & done
    wait
    cat "$OUT"/results_w6_*.jsonl >"$OUT/results_w6.jsonl"
    rm -f "$OUT"/results_w6_*.jsonl
    files+=("$OUT/results_w6.jsonl")
fi

# ---- W7, TCP echo, interleaved rounds -----------------------------------------

if has W7; then
    for round in $(seq 1 "$ROUNDS"); do
        f=$OUT/results_w7_round$round.jsonl
        : >"$f"
        for name in quorvex quorvex_epoll asio libuv; do
            say "W7 round $round: $name"
            run_w7 "$name" "$f"
        done
        files+=("$f")
    done
fi

# ---- the project's own benchmarks ---------------------------------------------

if [ "$own" = 1 ]; then
    : >"$OUT/own.txt"
    for bench in quorvex_bench quorvex_fn_bench; do
        [ -x "$build/bench/$bench" ] || continue
        say "bench/$bench"
        # The I/O loop's trace line goes to stdout: the results go to a file.
        "$build/bench/$bench" --benchmark_out="$OUT/$bench.txt" --benchmark_out_format=console \
            >/dev/null 2>"$OUT/$bench.err" || say "$bench failed; stderr: $OUT/$bench.err"
        cat "$OUT/$bench.txt" >>"$OUT/own.txt" 2>/dev/null
    done
fi
say "done"

# ---- report --------------------------------------------------------------------

[ ${#files[@]} -gt 0 ] || { say "no results"; exit 1; }
machine="$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), Linux $(uname -r)"
echo
mode=""
[ "$shared" = 1 ] && mode=", shared CPUs (${SHARED_SETTINGS:-0:0 0,1:1 0,1:4}: cpus:busy threads)"
echo "quorvex vs peers ($(echo $want)): $profile$mode, $ROUNDS rounds x 3 reps, median"
python3 "$root/bench/compare/report.py" --machine "$machine" "${files[@]}" | tee "$OUT/report.txt"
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
