#!/usr/bin/env bash
# What an idle keep-alive connection of fenwarp holds on the heap, by allocation site. Runs the
# server under heaptrack twice: N idle connections (each made --requests requests first, as in
# idle.sh), then 2N; each time the server is killed while the connections are open, so that what
# heaptrack finds unfreed is what the live server held. The difference of the two, divided by N,
# is the heap of one idle connection, without the server's fixed allocations.
#
# usage: bench/heap.sh [--fenwarp PATH] [--build DIR] [--conns 1000] [--requests 1]
#          [--server-cpus 8-9] [--client-cpus 10-14] [--port 18580] [--keep DIR]
# For exact object sizes, build fenwarp with Asio's block recycling off (Asio otherwise hands
# out freed blocks again, larger ones for smaller objects, charged to the site that first made
# them):
#   cmake -S . -B build/attr -DCMAKE_BUILD_TYPE=Release -DFENWARP_BUILD_TESTS=OFF \
#     -DCMAKE_CXX_FLAGS="-g -DBOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING -DBOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING"
# and pass --fenwarp build/attr/cmd/fenwarp/fenwarp. With -g the sites carry source lines.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

fenwarp=$default_fenwarp
bench_build=$default_build
conns=1000 requests=1 server_cpus=8-9 client_cpus=10-14 port=18580 keep=""
while [ $# -gt 0 ]; do
  case $1 in
    --fenwarp) fenwarp=$2 ;;
    --build) bench_build=$2 ;;
    --conns) conns=$2 ;;
    --requests) requests=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --client-cpus) client_cpus=$2 ;;
    --port) port=$2 ;;
    --keep) keep=$2 ;;
    *) usage; exit 2 ;;
  esac
  shift 2
done
command -v heaptrack >/dev/null || { echo "heap.sh: heaptrack is not installed" >&2; exit 2; }
idleload=$(need_helper idleload)
set_pins
ulimit -n "$(ulimit -Hn)"
[ -z "$keep" ] || mkdir -p "$keep"
out_dir=${keep:-$run_dir}

# One traced run with $1 idle connections; leaves $out_dir/heap.$1.zst.
traced() {
  local n=$1 p=$((port + $1 % 7)) report="$out_dir/client.$1.out" client
  start_server fenwarp "$p" heaptrack -o "$out_dir/heap.$n"
  "${client_pin[@]}" "$idleload" --port "$p" --conns 64 --requests 100 --concurrency 64 \
    --hold 0.1 >/dev/null
  "${client_pin[@]}" "$idleload" --port "$p" --conns "$n" --requests "$requests" --threads 2 \
    --src-count 4 >"$report" &
  client=$!
  started_pids+=("$client")
  for _ in $(seq 1200); do
    grep -qx ready "$report" 2>/dev/null && break
    sleep 0.1
  done
  sleep 1
  echo "heap.sh: $(grep -E '^(idle|replies|connect_failed|closed_early)=' "$report" | paste -sd' ')" >&2
  kill -KILL "$server_pid"
  kill -USR1 "$client"
  wait "$client" || true
  # heaptrack finishes its file once the traced process is gone.
  wait "$server_job" 2>/dev/null || true
  started_pids=()
  cp "$run_dir/fenwarp.log" "$out_dir/heaptrack.$n.log"
}

traced "$conns"
traced $((2 * conns))
heaptrack_print -f "$out_dir/heap.$((2 * conns)).zst" -d "$out_dir/heap.$conns.zst" -m 0 -l 1 -n 1000 \
  -p 0 -a 0 -T 0 2>/dev/null >"$out_dir/leaks.txt"
python3 "$bench_dir/heap_sites.py" "$out_dir/leaks.txt" "$conns"
[ -z "$keep" ] || echo "heap.sh: heaptrack files in $keep" >&2
