#!/usr/bin/env bash
# What a request costs a server, counted rather than timed: under one wrk load per path, the
# server's system calls (every syscalls:sys_enter_* tracepoint, and the reads and writes that
# found nothing to do), context switches, instructions in user space and in the kernel, and CPU
# time, each divided by the requests wrk counted; then a perf profile (cpu-clock) with the
# hottest symbols, grouped by where they come from; with --heap, heaptrack's allocation calls
# per request by call site; with --callgrind, the instructions per request by function, counted
# by callgrind over a fixed number of requests (idleload: 64 connections x --requests each, after
# a warm-up), exact and the same whatever else the machine does. Run against fenwarp and the
# floor, the difference is what fenwarp does per request above the least a server can do here.
# With --close, every request asks for the close (wrk -H "Connection: close", the floor in its
# close mode): each is a connection of its own, and the counts are per connection.
#
# usage: bench/reqcost.sh [--servers "fenwarp floor"] [--fenwarp PATH] [--build DIR]
#          [--paths "state-200 state-404"] [--conns 64] [--threads 4] [--duration 5s]
#          [--server-cpus 0-1] [--wrk-cpus 2-7] [--workers N] [--top 25] [--heap]
#          [--callgrind] [--requests 1000] [--baseline PATH] [--port P] [--close]
# The floor answers every path alike and runs on the first path only. --workers is the floor's
# and nginx's thread count (default: the CPUs of --server-cpus). "baseline" in --servers is
# another fenwarp binary (--baseline PATH). With --heap, a build with -g gives source lines (see
# heap.sh).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

fenwarp=$default_fenwarp bench_build=$default_build
servers="fenwarp floor" paths="state-200 state-404"
conns=64 threads=4 duration=5s top=25 heap=0 callgrind=0 requests=1000 workers="" baseline=""
server_cpus=0-1 client_cpus=2-7 base_port=18780 close=()
while [ $# -gt 0 ]; do
  case $1 in
    --servers) servers=$2 ;;
    --fenwarp) fenwarp=$2 ;;
    --build) bench_build=$2 ;;
    --paths) paths=$2 ;;
    --conns) conns=$2 ;;
    --threads) threads=$2 ;;
    --duration) duration=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --wrk-cpus) client_cpus=$2 ;;
    --workers) workers=$2 ;;
    --top) top=$2 ;;
    --heap) heap=1; shift; continue ;;
    --callgrind) callgrind=1; shift; continue ;;
    --requests) requests=$2 ;;
    --baseline) baseline=$2 ;;
    --port) base_port=$2 ;;
    --close) close=(-H "Connection: close") floor_close=1; shift; continue ;;
    *) usage; exit 2 ;;
  esac
  shift 2
done
set_pins
seconds=${duration%s}

load() {
  "${client_pin[@]}" wrk -t"$threads" -c"$conns" -d"$1" "${close[@]}" -s "$bench_dir/wrk/$2.lua" \
    "http://127.0.0.1:$3" | sed -n 's/^RESULT //p'
}

requests_of() {
  sed -n 's/.*requests=\([0-9]*\).*/\1/p' <<<"$1"
}

# Counts over one wrk run; prints "event per-request" lines.
count() {
  local name=$1 path=$2 p=$3 pids result requests stat="$run_dir/stat.$1.$2.csv" t0 t1
  pids=$(pid_tree "$server_pid" | paste -sd,)
  t0=$(cpu_ticks "$server_pid")
  perf stat -x, -o "$stat" -p "$pids" \
    -e 'syscalls:sys_enter_*' -e context-switches -e instructions:u -e instructions:k \
    -e syscalls:sys_exit_recvfrom --filter 'ret == -11' \
    -e syscalls:sys_exit_read --filter 'ret == -11' \
    -e syscalls:sys_exit_recvmsg --filter 'ret == -11' \
    -e syscalls:sys_enter_epoll_ctl --filter 'op == 2' \
    -e syscalls:sys_enter_epoll_ctl --filter 'op == 3' -- sleep "$((seconds + 1))" &
  local perf_pid=$!
  started_pids+=("$perf_pid")
  sleep 0.5
  result=$(load "$duration" "$path" "$p")
  wait "$perf_pid" || true
  stop_pid "$perf_pid"
  t1=$(cpu_ticks "$server_pid")
  requests=$(requests_of "$result")
  echo "  wrk: $result"
  python3 - "$stat" "$requests" "$((t1 - t0))" "$(getconf CLK_TCK)" <<'EOF'
import sys
path, requests, ticks, hz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print(f"  requests {requests:,}; server CPU {ticks / hz / requests * 1e6:.2f} us/request")
# The filtered events come after the plain ones: the exits that found nothing to read, then the
# epoll_ctl calls that remove (DEL) and that change (MOD) a registration.
again = {"syscalls:sys_enter_epoll_ctl": [" (DEL)", " (MOD)"]}
seen = {}
for line in open(path):
    f = line.strip().split(",")
    if len(f) < 3 or not f[0].replace(".", "").isdigit():
        continue
    name = f[2]
    if name in seen:
        name += again[name].pop(0)
    seen[name] = float(f[0])
for name, n in seen.items():
    if n / requests >= 0.0005:
        if name.startswith("syscalls:sys_exit_"):
            name = name.replace("syscalls:sys_exit_", "") + " (ret -EAGAIN)"
        print(f"  {n / requests:10.4f}  {name.replace('syscalls:sys_enter_', '')}")
EOF
}

# A cpu-clock profile over one wrk run; the hottest symbols and the shares by origin.
profile() {
  local name=$1 path=$2 p=$3 data="$run_dir/perf.$1.$2.data" pids
  pids=$(pid_tree "$server_pid" | paste -sd,)
  perf record -q -e cpu-clock -F 4999 -p "$pids" -o "$data" -- sleep "$seconds" 2>/dev/null &
  local perf_pid=$!
  started_pids+=("$perf_pid")
  echo "  wrk: $(load "$duration" "$path" "$p")"
  wait "$perf_pid" || true
  stop_pid "$perf_pid"
  perf report -i "$data" --stdio --no-children --sort dso,symbol -F overhead,dso,sym 2>/dev/null |
    python3 "$bench_dir/perf_origins.py" "$top"
}

# heaptrack's allocation calls per request over one wrk run, by call site.
allocations() {
  local name=$1 path=$2 p=$3 result out="$run_dir/heap.$1.$2"
  start_server "$name" "$p" heaptrack -o "$out"
  result=$(load "$duration" "$path" "$p")
  echo "  wrk under heaptrack: $result"
  stop_server
  heaptrack_print -f "$out.zst" -m 0 -a 1 -n 60 -p 0 -l 0 -T 0 2>/dev/null >"$out.txt"
  python3 "$bench_dir/heap_sites.py" --calls "$out.txt" "$(requests_of "$result")"
}

# callgrind's instructions per request over 64 connections x $requests requests, by function:
# the functions' own instructions, then with what they call.
instructions() {
  local name=$1 path=$2 p=$3 out="$run_dir/callgrind.$1.$2" target=/v1/state/abc/party status=200
  [ "$path" != state-404 ] || target=/v1/state/xyz/party status=404
  start_server "$name" "$p" valgrind --tool=callgrind --callgrind-out-file="$out"
  local client=("${client_pin[@]}" "$idleload" --port "$p" --path "$target" --status "$status"
    --concurrency 64 --hold 0.1)
  "${client[@]}" --conns 64 --requests 10 >/dev/null
  callgrind_control -z "$server_pid" >/dev/null 2>&1
  "${client[@]}" --conns 64 --requests "$requests" | grep -E '^(replies|bad_reply)=' | paste -sd' ' |
    sed 's/^/  /'
  callgrind_control -d "$server_pid" >/dev/null 2>&1
  stop_server
  echo "  own instructions:"
  callgrind_annotate --threshold=100 "$out.1" 2>/dev/null |
    python3 "$bench_dir/callgrind_table.py" $((64 * requests)) "$top"
  echo "  with what they call:"
  callgrind_annotate --threshold=100 --inclusive=yes "$out.1" 2>/dev/null |
    python3 "$bench_dir/callgrind_table.py" $((64 * requests)) "$top"
}

[ "$callgrind" = 0 ] || idleload=$(need_helper idleload)
i=0
for s in $servers; do
  p=$((base_port + i))
  i=$((i + 1))
  for path in $paths; do
    echo "== $s $path, $conns connections, $duration, server cpus $server_cpus, wrk cpus $client_cpus"
    start_server "$s" "$p"
    load 1s "$path" "$p" >/dev/null
    echo "counts:"
    count "$s" "$path" "$p"
    echo "profile:"
    profile "$s" "$path" "$p"
    stop_server
    if [ "$heap" = 1 ]; then
      echo "allocation calls per request:"
      allocations "$s" "$path" "$p"
    fi
    if [ "$callgrind" = 1 ] && [ "$s" != nginx ]; then
      echo "callgrind, instructions per request:"
      instructions "$s" "$path" "$p"
    fi
    [ "$s" != floor ] || break
  done
done
