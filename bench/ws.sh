#!/usr/bin/env bash
# WebSocket feeds: N connections with the handshake and a session cookie, opened at a bounded
# rate, held, counted. Runs fenwarp, then the Node peer (npm's ws), each under the same load from
# several wsload processes (one process may hold at most 20,000 descriptors), and prints the
# summed report: connections, failures, frames, the gap between frames, and the server's resident
# memory per connection; the server's CPU time per frame during the hold alone (the ramp's
# handshakes left out); and, with --after, the resident memory that is left once the feeds closed.
#
# usage: bench/ws.sh [--fenwarp PATH] [--build DIR] [--conns 19000] [--procs 2] [--threads 2]
#          [--rate 1000] [--hold 60] [--src-count 4] [--servers "fenwarp node"]
#          [--baseline PATH] [--after SECONDS] [--server-cpus LIST] [--client-cpus LIST]
# --rate is connections per second over all processes; process j binds its sockets to
# 127.0.0.(1 + j*K) ... 127.0.0.(K + j*K) with K = --src-count. --baseline adds the server name
# "baseline": another fenwarp binary (an older build) run the same way; "feedfloor" is the feed
# floor (bench/floor/feedfloor.cpp).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

fenwarp=$default_fenwarp
bench_build=$default_build
conns=19000 procs=2 threads=2 rate=1000 hold=60 src_count=4
servers="fenwarp node"
baseline="" after=0
server_cpus="" client_cpus=""
base_port=18280

while [ $# -gt 0 ]; do
  case $1 in
    --fenwarp) fenwarp=$2 ;;
    --build) bench_build=$2 ;;
    --conns) conns=$2 ;;
    --procs) procs=$2 ;;
    --threads) threads=$2 ;;
    --rate) rate=$2 ;;
    --hold) hold=$2 ;;
    --src-count) src_count=$2 ;;
    --servers) servers=$2 ;;
    --baseline) baseline=$2 ;;
    --after) after=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --client-cpus) client_cpus=$2 ;;
    --port) base_port=$2 ;;
    *) usage; exit 2 ;;
  esac
  shift 2
done
wsload=$(need_helper wsload)
set_pins
node_peer=ws-server.js

# Sleeps until the wall-clock instant $1 (epoch seconds), if it is still ahead.
sleep_until() {
  sleep "$(python3 -c "import time; print(f'{max(0.0, $1 - time.time()):.3f}')")"
}

# Samples the server's resident memory once a second for $after seconds; prints the last sample.
rss_after_close() {
  local rss=0
  for ((t = 0; t < after; t++)); do
    sleep 1
    rss=$(rss_kib "$server_pid")
  done
  echo "$rss"
}

# One load run against the server on port $2 (pid server_pid); prints the summed report.
load() {
  local name=$1 port=$2 start_at share j n cpu_before cpu_after hold_from hold_to
  local hold_a hold_b
  start_at=$(python3 -c 'import time; print(f"{time.time() + 1.0:.3f}")')
  share=$(((conns + procs - 1) / procs))
  local client_pids=()
  cpu_before=$(cpu_ticks "$server_pid")
  for ((j = 0; j < procs; j++)); do
    n=$((conns - j * share < share ? conns - j * share : share))
    [ "$n" -gt 0 ] || break
    "${client_pin[@]}" "$wsload" --port "$port" --path /ws/page/a --cookie uuid=bench \
      --conns "$n" --threads "$threads" --rate "$(python3 -c "print($rate * $n / $conns)")" \
      --hold "$hold" --src-first $((1 + j * src_count)) --src-count "$src_count" \
      --pid "$server_pid" --start-at "$start_at" --histogram "$run_dir/$name.$j.hist" \
      >"$run_dir/$name.$j.out" &
    client_pids+=($!)
    started_pids+=($!)
  done
  # The hold alone: from 2 s after the last connection was started to 1 s before the clients stop.
  hold_from=$(python3 -c "print($start_at + $conns / $rate + 2)")
  hold_to=$(python3 -c "print($start_at + $conns / $rate + $hold - 1)")
  sleep_until "$hold_from"
  hold_a=$(cpu_ticks "$server_pid")
  sleep_until "$hold_to"
  hold_b=$(cpu_ticks "$server_pid")
  for j in "${client_pids[@]}"; do
    wait "$j" || echo "ws.sh: a load client failed" >&2
  done
  started_pids=("$server_job")
  cpu_after=$(cpu_ticks "$server_pid")
  local rss_after=-1
  [ "$after" -le 0 ] || rss_after=$(rss_after_close)
  python3 "$bench_dir/ws_merge.py" "$name" "$run_dir/$name" "${#client_pids[@]}" \
    "$((cpu_after - cpu_before))" "$(getconf CLK_TCK)" "$((hold_b - hold_a))" \
    "$(python3 -c "print($hold_to - $hold_from)")" "$rss_after" "$after"
}

echo "ws.sh: $conns connections over $procs processes x $threads threads, $rate conn/s," \
  "hold ${hold}s, server cpus ${server_cpus:-any}, client cpus ${client_cpus:-any}" >&2
i=0
for s in $servers; do
  port=$((base_port + i))
  i=$((i + 1))
  if [ "$s" = fenwarp ] && [ ! -x "$fenwarp" ]; then
    echo "ws.sh: $fenwarp not built; fenwarp skipped" >&2
    continue
  fi
  if [ "$s" = baseline ] && [ ! -x "$baseline" ]; then
    echo "ws.sh: no baseline binary (--baseline PATH); baseline skipped" >&2
    continue
  fi
  if ! start_server "$s" "$port"; then
    echo "ws.sh: $s did not start listening; skipped" >&2
    stop_server
    continue
  fi
  load "$s" "$port"
  stop_server
done
