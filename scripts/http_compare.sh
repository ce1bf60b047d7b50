#!/usr/bin/env bash
# Requests per second of the HTTP example (examples/http_server.cpp) beside
# the same server written with Boost.Asio and with libuv (bench/http/), under
# the same wrk load on 127.0.0.1. Builds the example in build/http (Release)
# and each peer server with g++ when its library is installed (Debian:
# libboost-dev, libuv1-dev; nothing is installed here). Each server runs ROUNDS times
# (default 3) for SECONDS (default 5) with CONNECTIONS (default 64) and
# THREADS (default 2) wrk threads; the median round is printed.
#
#   scripts/http_compare.sh
set -eu
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$root/build/http
rounds=${ROUNDS:-3} seconds=${SECONDS_PER_ROUND:-5} connections=${CONNECTIONS:-64} threads=${THREADS:-2}
command -v wrk >/dev/null || { echo "wrk is needed (Debian: wrk)" >&2; exit 1; }

cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$out" --target http_server >/dev/null
servers=("quorvex:$out/examples/http_server")
if [ -f /usr/include/boost/asio.hpp ]; then
    g++ -std=c++17 -O2 -I"$root/examples" "$root/bench/http/http_server_asio.cpp" -o "$out/http_server_asio" -pthread
    servers+=("asio:$out/http_server_asio")
fi
if [ -f /usr/include/uv.h ]; then
    g++ -std=c++17 -O2 -I"$root/examples" "$root/bench/http/http_server_libuv.cpp" -o "$out/http_server_libuv" -luv -pthread
    servers+=("libuv:$out/http_server_libuv")
fi

# run_one PROGRAM: one round; prints its requests per second.
run_one() {
    coproc server { "$1"; }
    local port
    read -r line <&"${server[0]}"
    port=${line##*:}
    wrk -t"$threads" -c"$connections" -d"${seconds}s" "http://127.0.0.1:$port/" | awk '/Requests\/sec/ {print $2}'
    exec {server[1]}>&-
    wait "$server_PID" 2>/dev/null || true
}

printf "%-10s %12s   (wrk -t%s -c%s -d%ss, median of %s rounds)\n" server req/s "$threads" "$connections" "$seconds" "$rounds"
for entry in "${servers[@]}"; do
    name=${entry%%:*} program=${entry#*:}
    results=()
    for _ in $(seq "$rounds"); do results+=("$(run_one "$program")"); done
    median=$(printf "%s\n" "${results[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
    printf "%-10s %12s   rounds: %s\n" "$name" "$median" "${results[*]}"
done
