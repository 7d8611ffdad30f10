#!/usr/bin/env bash
# Where a server spends its time under the HTTP load: starts it, drives one wrk run on a path,
# records the server with perf (cpu-clock samples, call graphs) for that run, and prints the
# hottest symbols. For the bounds behind a missed target.
#
# usage: bench/profile.sh [--server fenwarp|nginx|floor] [--fenwarp PATH] [--build DIR]
#          [--path state-200] [--conns 256] [--threads 4] [--duration 10s] [--top 40]
# The full report stays in the printed perf.data path for perf report.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

server=fenwarp fenwarp=$default_fenwarp bench_build=$default_build
path=state-200 conns=256 threads=4 duration=10s top=40 port=18480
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
    *) sed -n '2,9p' "$0" >&2; exit 2 ;;
  esac
  shift 2
done

case $server in
  fenwarp) "$fenwarp" -p "$port" 2>"$run_dir/server.log" & ;;
  nginx)
    # shellcheck disable=SC2046
    $("$bench_dir/nginx/render.sh" "$port" "$(nproc)" "$run_dir/nginx") 2>"$run_dir/server.log" &
    ;;
  floor) "$(need_helper floor)" "$port" 2>"$run_dir/server.log" & ;;
  *) echo "profile.sh: unknown server $server" >&2; exit 2 ;;
esac
server_pid=$!
started_pids+=("$server_pid")
wait_listening "$port"

data="${TMPDIR:-/tmp}/fenwarp-bench-$server-$path.perf.data"
pids=$(pid_tree "$server_pid" | paste -sd,)
perf record -q -e cpu-clock -g -p "$pids" -o "$data" -- sleep "${duration%s}" 2>/dev/null &
perf_pid=$!
started_pids+=("$perf_pid")
wrk -t"$threads" -c"$conns" -d"$duration" -s "$bench_dir/wrk/$path.lua" \
  "http://127.0.0.1:$port" | grep -E 'Requests/sec|RESULT'
wait "$perf_pid" || true
started_pids=("$server_pid")
perf report -i "$data" --stdio --no-children --sort symbol --percent-limit 0.5 2>/dev/null |
  grep -E '^ +[0-9.]+%' | head -n "$top"
echo "perf data: $data" >&2
