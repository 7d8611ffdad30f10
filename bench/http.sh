#!/usr/bin/env bash
# HTTP request rate: wrk keep-alive load on loopback against fenwarp, nginx and the floor server,
# run in turn (A B A B, the order reversed every other round so that drift cancels), on three
# paths: the state call (200), another session's state path (404) and no cookie (303). The floor
# answers them alike, but runs on each, so that every ratio has a floor run beside it in time.
# Prints requests/s, p50 and p99 latency and the server's CPU time per request, as medians over
# the rounds, with the ratios fenwarp/nginx and fenwarp/floor. With --close, every request asks
# for "Connection: close", so each is a new TCP connection that the server closes after its reply.
#
# usage: bench/http.sh [--fenwarp PATH] [--build DIR] [--rounds N] [--duration 10s]
#          [--threads 4] [--conns "64 256"] [--servers "fenwarp nginx floor"]
#          [--paths "state-200 state-404 nocookie-303"] [--workers N]
#          [--server-cpus LIST] [--wrk-cpus LIST] [--out FILE] [--baseline PATH] [--close]
# --baseline adds the server name "baseline" for --servers: another fenwarp binary (an older
# build), run the same way. --build is the build directory holding bench/floor; --workers is
# the worker count of nginx and the floor (default: the CPUs the servers may run on, as fenwarp
# has one worker thread per such CPU); --server-cpus and --wrk-cpus pin with taskset -c
# (default: no pinning).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

fenwarp=$default_fenwarp
bench_build=$default_build
rounds=3 duration=10s threads=4 conns="64 256"
servers="fenwarp nginx floor"
paths="state-200 state-404 nocookie-303"
workers=""
server_cpus="" client_cpus="" out="" baseline="" close=() floor_close=""
base_port=18180

while [ $# -gt 0 ]; do
  case $1 in
    --fenwarp) fenwarp=$2 ;;
    --build) bench_build=$2 ;;
    --rounds) rounds=$2 ;;
    --duration) duration=$2 ;;
    --threads) threads=$2 ;;
    --conns) conns=$2 ;;
    --servers) servers=$2 ;;
    --paths) paths=$2 ;;
    --workers) workers=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --wrk-cpus) client_cpus=$2 ;;
    --out) out=$2 ;;
    --baseline) baseline=$2 ;;
    --port) base_port=$2 ;;
    --close) close=(-H "Connection: close") floor_close=1; shift; continue ;;
    *) usage; exit 2 ;;
  esac
  shift 2
done
[ -n "$out" ] || out="$run_dir/results.tsv"
set_pins
workers=$(server_workers)

declare -A port pid
port[fenwarp]=$base_port
port[nginx]=$((base_port + 1))
port[floor]=$((base_port + 2))
port[baseline]=$((base_port + 3))

status_of() {
  curl -s -o /dev/null -w '%{http_code}' -X PUT "$@"
}

# True when the server gives the three answers the paths are about.
answers_routes() {
  local base="http://127.0.0.1:${port[$1]}"
  [ "$(status_of -b uuid=abc "$base/v1/state/abc/party")" = 200 ] &&
    [ "$(status_of -b uuid=abc "$base/v1/state/xyz/party")" = 404 ] &&
    [ "$(status_of "$base/v1/state/abc/party")" = 303 ]
}

# One wrk run; appends a line to the results: round server path conns rps p50 p99 cpu/req errors.
measure() {
  local round=$1 name=$2 path=$3 c=$4
  local before after line
  before=$(cpu_ticks "${pid[$name]}")
  line=$("${client_pin[@]}" wrk -t"$threads" -c"$c" -d"$duration" "${close[@]}" \
    -s "$bench_dir/wrk/$path.lua" "http://127.0.0.1:${port[$name]}" | grep '^RESULT')
  after=$(cpu_ticks "${pid[$name]}")
  echo "$round $name $path $c $((after - before)) $(getconf CLK_TCK) ${line#RESULT }" >>"$out"
}

active=()
for s in $servers; do
  if [ "$s" = fenwarp ] && [ ! -x "$fenwarp" ]; then
    echo "http.sh: $fenwarp not built; fenwarp skipped" >&2
    continue
  fi
  if [ "$s" = baseline ] && [ ! -x "$baseline" ]; then
    echo "http.sh: no baseline binary (--baseline PATH); baseline skipped" >&2
    continue
  fi
  if ! start_server "$s" "${port[$s]}"; then
    echo "http.sh: $s did not start listening; skipped" >&2
    stop_server
    continue
  fi
  pid[$s]=$server_pid
  if [ "$s" != floor ] && ! answers_routes "$s"; then
    echo "http.sh: $s does not answer the benchmark routes as expected; skipped" >&2
    stop_server
    continue
  fi
  active+=("$s")
done
[ ${#active[@]} -gt 0 ] || { echo "http.sh: no server to measure" >&2; exit 1; }

echo "http.sh: servers ${active[*]}; $rounds rounds of $duration, wrk -t$threads, conns $conns," \
  "workers $workers, server cpus ${server_cpus:-any}, wrk cpus ${client_cpus:-any}" \
  "${close[*]:+, a connection per request}" >&2
# The head of the results: the commits of the fenwarp builds, and whether each request had a
# connection of its own.
connections=keep-alive
[ -z "$floor_close" ] || connections=close
{
  results_header "${active[@]}"
  echo "# connections $connections"
} >"$out"
# Warm-up, not recorded.
for s in "${active[@]}"; do
  "${client_pin[@]}" wrk -t"$threads" -c64 -d1s -s "$bench_dir/wrk/state-200.lua" \
    "http://127.0.0.1:${port[$s]}" >/dev/null
done

for r in $(seq "$rounds"); do
  order=("${active[@]}")
  if [ $((r % 2)) -eq 0 ]; then
    order=()
    for ((i = ${#active[@]} - 1; i >= 0; i--)); do order+=("${active[$i]}"); done
  fi
  for c in $conns; do
    for path in $paths; do
      for s in "${order[@]}"; do
        echo "http.sh: round $r $s $path c=$c" >&2
        measure "$r" "$s" "$path" "$c"
      done
    done
  done
done

python3 "$bench_dir/http_table.py" "$out"
if [ -z "${keep_run_dir:-}" ] && [[ "$out" == "$run_dir"/* ]]; then
  cp "$out" "${TMPDIR:-/tmp}/fenwarp-bench-http-last.tsv"
  echo "raw results: ${TMPDIR:-/tmp}/fenwarp-bench-http-last.tsv" >&2
fi
