#!/usr/bin/env bash
# Where a server spends its time under the HTTP load: starts it, drives one wrk run on a path,
# records the server with perf (cpu-clock samples, call graphs) for that run, and prints the
# hottest symbols. For the bounds behind a missed target. With --feeds N, the load is N feeds
# from wsload instead, perf records the hold alone (from 2 s after the last one opened), and the
# CPU per frame is printed whole and without the loopback's receive path.
#
# usage: bench/profile.sh [--server fenwarp|nginx|floor|feedfloor] [--fenwarp PATH] [--build DIR]
#          [--path state-200] [--conns 256] [--threads 4] [--duration 10s] [--top 40]
#          [--feeds N] [--server-cpus LIST] [--client-cpus LIST]
# nginx and the floors get one worker per CPU of --server-cpus, as fenwarp has. The full
# report stays in the printed perf.data path for perf report.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

server=fenwarp fenwarp=$default_fenwarp bench_build=$default_build
path=state-200 conns=256 threads=4 duration=10s top=40 port=18480
feeds=0 server_cpus="" client_cpus=""
while [ $# -gt 0 ]; do
  case $1 in
    --server) server=$2 ;;
    --fenwarp) fenwarp=$2 ;;
    --build) bench_build=$2 ;;
    --path) path=$2 ;;
    --conns) conns=$2 ;;
    --threads) threads=$2 ;;
    --duration) duration=$2 ;;
    --top) top=$2 ;;
    --port) port=$2 ;;
    --feeds) feeds=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --client-cpus) client_cpus=$2 ;;
    *) usage; exit 2 ;;
  esac
  shift 2
done
set_pins
[ "$feeds" -eq 0 ] || path=feeds-$feeds

case $server in
  fenwarp | nginx | floor | feedfloor) start_server "$server" "$port" ;;
  *) echo "profile.sh: unknown server $server" >&2; exit 2 ;;
esac

data="${TMPDIR:-/tmp}/fenwarp-bench-$server-$path.perf.data"
pids=$(pid_tree "$server_pid" | paste -sd,)
if [ "$feeds" -gt 0 ]; then
  # 2000 new feeds a second; the clients hold on past the end of the recording.
  ramp=$((feeds / 2000 + 2))
  "${client_pin[@]}" "$(need_helper wsload)" --port "$port" --conns "$feeds" --threads 2 \
    --rate 2000 --hold $((ramp + ${duration%s})) --src-count 8 --pid "$server_pid" \
    >"$run_dir/wsload.out" &
  started_pids+=($!)
  sleep "$ramp"
  perf record -q -e cpu-clock -g -p "$pids" -o "$data" -- sleep "${duration%s}" 2>/dev/null
  wait "${started_pids[-1]}" || true
  grep -E '^(conns_made|handshake_failed|dropped|gap_p99_ms)=' "$run_dir/wsload.out"
else
  perf record -q -e cpu-clock -g -p "$pids" -o "$data" -- sleep "${duration%s}" 2>/dev/null &
  perf_pid=$!
  started_pids+=("$perf_pid")
  "${client_pin[@]}" wrk -t"$threads" -c"$conns" -d"$duration" -s "$bench_dir/wrk/$path.lua" \
    "http://127.0.0.1:$port" | grep -E 'Requests/sec|RESULT'
  wait "$perf_pid" || true
fi
started_pids=("$server_job")
perf report -i "$data" --stdio --no-children --sort symbol --percent-limit 0.5 2>/dev/null |
  grep -E '^ +[0-9.]+%' | awk -v n="$top" 'NR <= n'
echo "by object:"
perf report -i "$data" --stdio --no-children --sort dso --percent-limit 0.5 2>/dev/null |
  grep -E '^ +[0-9.]+%'
if [ "$feeds" -gt 0 ]; then
  # On loopback the receiver's TCP input runs in the sender's softirq, inside its send(): the
  # samples under net_rx_action are the client's receive path (and its wake-up), charged to the
  # server. The rest is what the server itself costs.
  cpu_ns=$(perf report -i "$data" --stdio 2>/dev/null | sed -n 's/^# Event count (approx.): //p')
  rx=$(perf report -i "$data" --stdio --children --sort symbol -g none 2>/dev/null |
    awk '!found && /\] net_rx_action( |$)/ { sub("%", "", $1); print $1; found = 1 }')
  python3 -c "
frames = $feeds * ${duration%s}
total = $cpu_ns / 1000 / frames
rx = ${rx:-0} / 100
print(f'cpu_us_per_frame={total:.1f} receive_path_share={rx:.1%} own_us_per_frame={total * (1 - rx):.1f}')"
fi
echo "perf data: $data" >&2
