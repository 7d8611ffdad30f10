#!/usr/bin/env bash
# Idle keep-alive connections: N clients each open a connection, make R requests on it
# (PUT /v1/state/abc/party with the cookie uuid=abc, answered 200), and keep it open and idle.
# Measures the server's resident growth (VmRSS and RssAnon, the server's process tree) over its
# idle size, per connection; then closes the connections and samples the server for --after
# seconds to see how much of the growth it keeps. Runs fenwarp, nginx and Node's `http`, each
# freshly started for every (connections, requests) pair, and prints a table.
#
# usage: bench/idle.sh [--fenwarp PATH] [--build DIR] [--servers "fenwarp nginx node"]
#          [--conns "1000 15000"] [--requests "1 100"] [--threads 4] [--concurrency 256]
#          [--src-count 4] [--warmup 64] [--settle 2] [--after 70] [--workers N]
#          [--server-cpus LIST] [--client-cpus LIST] [--baseline PATH] [--port P] [--out FILE]
# --warmup: connections that each make 100 requests and close before the idle size is read (the
# code and the first allocations paged in; 0: a cold server). --settle: seconds between a phase's
# end and its sample. --workers: nginx's workers (default: the CPUs of --server-cpus, or nproc,
# as fenwarp starts one worker per CPU it may run on). --baseline adds the server name
# "baseline": another fenwarp binary, run the same way.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

fenwarp=$default_fenwarp
bench_build=$default_build
servers="fenwarp nginx node"
conns_list="1000 15000" requests_list="1 100"
threads=4 concurrency=256 src_count=4 warmup=64 settle=2 after=70 workers=""
server_cpus="" client_cpus="" baseline="" out=""
base_port=18380

while [ $# -gt 0 ]; do
  case $1 in
    --fenwarp) fenwarp=$2 ;;
    --build) bench_build=$2 ;;
    --servers) servers=$2 ;;
    --conns) conns_list=$2 ;;
    --requests) requests_list=$2 ;;
    --threads) threads=$2 ;;
    --concurrency) concurrency=$2 ;;
    --src-count) src_count=$2 ;;
    --warmup) warmup=$2 ;;
    --settle) settle=$2 ;;
    --after) after=$2 ;;
    --workers) workers=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --client-cpus) client_cpus=$2 ;;
    --baseline) baseline=$2 ;;
    --port) base_port=$2 ;;
    --out) out=$2 ;;
    *) usage; exit 2 ;;
  esac
  shift 2
done
idleload=$(need_helper idleload)
set_pins
[ -n "$out" ] || out="$run_dir/results.tsv"
workers=$(server_workers)
node_peer=http-server.js

# Every server and the client hold one descriptor per connection.
ulimit -n "$(ulimit -Hn)"
max_conns=0
for n in $conns_list; do
  [ "$n" -le "$max_conns" ] || max_conns=$n
done
if [ "$((max_conns + 100))" -gt "$(ulimit -n)" ]; then
  echo "idle.sh: open-files limit $(ulimit -n) is too low for $max_conns connections" >&2
  exit 2
fi
# Room for every connection in each nginx worker: SO_REUSEPORT spreads them only about evenly.
nginx_connections=$((max_conns + 1000))

declare -A port
port[fenwarp]=$base_port
port[nginx]=$((base_port + 1))
port[node]=$((base_port + 2))
port[baseline]=$((base_port + 3))

# True when the server answers the state call with 200.
answers_state() {
  [ "$(curl -s -o /dev/null -w '%{http_code}' -X PUT -b uuid=abc \
    "http://127.0.0.1:${port[$1]}/v1/state/abc/party")" = 200 ]
}

# Waits until the client's report ($1) has its "ready" line, at most $2 seconds.
wait_ready() {
  local file=$1 limit=$2
  for ((i = 0; i < limit * 10; i++)); do
    grep -qx ready "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

value_of() {
  sed -n "s/^$1=//p" "$2" | tail -1
}

# One wave against the running server: $1 name, $2 connections, $3 requests each. Appends a
# line to the results.
wave() {
  local name=$1 n=$2 r=$3 report="$run_dir/$1.$2.$3.out"
  local idle hold left last_change=0 client
  if [ "$warmup" -gt 0 ]; then
    "${client_pin[@]}" "$idleload" --port "${port[$name]}" --conns "$warmup" --requests 100 \
      --threads 1 --concurrency "$warmup" --hold 0.1 --src-first 1 --src-count 1 >/dev/null
  fi
  sleep "$settle"
  idle=$(mem_kib "$server_pid")
  "${client_pin[@]}" "$idleload" --port "${port[$name]}" --conns "$n" --requests "$r" \
    --threads "$threads" --concurrency "$concurrency" --src-first 1 --src-count "$src_count" \
    >"$report" &
  client=$!
  started_pids+=("$client")
  if ! wait_ready "$report" 300; then
    echo "idle.sh: $name: the client did not finish its requests" >&2
  fi
  sleep "$settle"
  hold=$(mem_kib "$server_pid")
  kill -USR1 "$client"
  wait "$client" || echo "idle.sh: $name: the client failed" >&2
  started_pids=("$server_job")
  # After the close: the last sample, and when the memory last moved.
  left=$(mem_kib "$server_pid")
  local prev=$left t
  for ((t = 1; t <= after; t++)); do
    sleep 1
    left=$(mem_kib "$server_pid")
    [ "$left" = "$prev" ] || last_change=$t
    prev=$left
  done
  local failed
  failed=$(($(value_of connect_failed "$report") + $(value_of bad_reply "$report") +
    $(value_of closed_early "$report") + $(value_of timed_out "$report")))
  echo "$name $n $r $(value_of idle "$report") $failed $(value_of dropped_while_idle "$report")" \
    "$idle $hold $left $last_change $(value_of request_phase_s "$report")" >>"$out"
  echo "idle.sh: $name n=$n r=$r: idle $idle, hold $hold, after $left KiB (VmRSS RssAnon)" >&2
}

echo "idle.sh: servers $servers; conns $conns_list; requests $requests_list; client threads" \
  "$threads, concurrency $concurrency; server cpus ${server_cpus:-any}, client cpus" \
  "${client_cpus:-any}, nginx workers $workers; after ${after}s" >&2
# shellcheck disable=SC2086 # the server names, one word each
results_header $servers >"$out"
for s in $servers; do
  if [ "$s" = fenwarp ] && [ ! -x "$fenwarp" ]; then
    echo "idle.sh: $fenwarp not built; fenwarp skipped" >&2
    continue
  fi
  if [ "$s" = baseline ] && [ ! -x "$baseline" ]; then
    echo "idle.sh: no baseline binary (--baseline PATH); baseline skipped" >&2
    continue
  fi
  for n in $conns_list; do
    for r in $requests_list; do
      if ! start_server "$s" "${port[$s]}" || ! answers_state "$s"; then
        echo "idle.sh: $s did not start or does not answer the state call; skipped" >&2
        stop_server
        continue 3
      fi
      wave "$s" "$n" "$r"
      stop_server
    done
  done
done

python3 "$bench_dir/idle_table.py" "$out"
if [[ "$out" == "$run_dir"/* ]]; then
  cp "$out" "${TMPDIR:-/tmp}/fenwarp-bench-idle-last.tsv"
  echo "raw results: ${TMPDIR:-/tmp}/fenwarp-bench-idle-last.tsv" >&2
fi
