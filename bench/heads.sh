#!/usr/bin/env bash
# Unfinished heads: N clients each send "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " and S bytes of
# "a", never the blank line that ends the head, and hold their connections. For each server and
# each size, freshly started: how many of the clients the server still holds after --settle
# seconds, its resident growth (VmRSS and RssAnon of its process tree) over its idle size, per
# client held and against the bytes held, and the status and time of a new
# "PUT /v1/state/abc/party" (cookie uuid=abc) made while the crowd is held. Prints a table.
#
# usage: bench/heads.sh [--fenwarp PATH] [--build DIR] [--servers "fenwarp nginx"]
#          [--conns 1000] [--sizes "65536 1048576"] [--concurrency 256] [--src-count 4]
#          [--settle 2] [--timeout 60] [--workers N] [--server-cpus LIST] [--client-cpus LIST]
#          [--baseline PATH] [--port P] [--out FILE]
# --timeout: seconds the clients have to send their heads; one the server has not read by then
# is held as it is (stalled). nginx is set up for heads of up to 1 MiB + 4 KiB, as fenwarp takes
# them: large_client_header_buffers 4 1100k (a line must fit in one buffer), and no time limit
# on a head (client_header_timeout 1 h; its default, 60 s, would end the longer runs).
# --baseline adds the server name "baseline": another fenwarp binary, run the same way.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

fenwarp=$default_fenwarp
bench_build=$default_build
servers="fenwarp nginx"
conns=1000 sizes="65536 1048576" concurrency=256 src_count=4 settle=2 timeout=60 workers=""
server_cpus="" client_cpus="" baseline="" out=""
base_port=18680

while [ $# -gt 0 ]; do
  case $1 in
    --fenwarp) fenwarp=$2 ;;
    --build) bench_build=$2 ;;
    --servers) servers=$2 ;;
    --conns) conns=$2 ;;
    --sizes) sizes=$2 ;;
    --concurrency) concurrency=$2 ;;
    --src-count) src_count=$2 ;;
    --settle) settle=$2 ;;
    --timeout) timeout=$2 ;;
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
headhold=$(need_helper headhold)
set_pins
[ -n "$out" ] || out="$run_dir/results.tsv"
workers=$(server_workers)

# Every server and the client hold one descriptor per connection.
ulimit -n "$(ulimit -Hn)"
if [ "$((conns + 100))" -gt "$(ulimit -n)" ]; then
  echo "heads.sh: open-files limit $(ulimit -n) is too low for $conns connections" >&2
  exit 2
fi
# Room for every connection in each nginx worker: SO_REUSEPORT spreads them only about evenly.
nginx_connections=$((conns + 1000))
mkdir -p "$run_dir/nginx/http.d"
cat >"$run_dir/nginx/http.d/heads.conf" <<'CONF'
large_client_header_buffers 4 1100k;
client_header_timeout 3600s;
CONF

declare -A port
port[fenwarp]=$base_port
port[nginx]=$((base_port + 1))
port[baseline]=$((base_port + 2))

# "STATUS SECONDS" of a new state call: 000 when none came within 10 s.
state_call() {
  curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 10 -X PUT -b uuid=abc \
    "http://127.0.0.1:${port[$1]}/v1/state/abc/party" || true
}

answers_state() {
  [ "$(state_call "$1" | cut -d' ' -f1)" = 200 ]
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

# KiB that clients sent to port $1 and the server has not read yet: what its resident size does
# not show yet.
unread_kib() {
  ss -Htn state established "( sport = :$1 )" | awk '{ sum += $1 } END { print int(sum / 1024) }'
}

value_of() {
  sed -n "s/^$1=//p" "$2" | tail -1
}

# The "key=value" counts of a report whose key starts with $1, as "status:count,..." ("-" for
# none): how the connections the server ended, ended.
endings() {
  local list
  list=$(sed -n "s/^$1_\([^=]*\)=\(.*\)/\1:\2/p" "$2" | paste -sd, -)
  echo "${list:--}"
}

# One crowd against the running server: $1 name, $2 bytes per head. Appends a line to the
# results.
crowd() {
  local name=$1 size=$2 report="$run_dir/$1.$2.out" idle hold unread state client alive=yes
  # A few requests page the server's code in before its idle size is read.
  for _ in 1 2 3; do state_call "$name" >/dev/null; done
  sleep 1
  idle=$(mem_kib "$server_pid")
  "${client_pin[@]}" "$headhold" --port "${port[$name]}" --conns "$conns" --size "$size" \
    --concurrency "$concurrency" --src-first 1 --src-count "$src_count" --timeout "$timeout" \
    >"$report" &
  client=$!
  started_pids+=("$client")
  if ! wait_ready "$report" "$((timeout + 30))"; then
    echo "heads.sh: $name: the client did not finish sending" >&2
  fi
  sleep "$settle"
  hold=$(mem_kib "$server_pid")
  unread=$(unread_kib "${port[$name]}")
  state=$(state_call "$name")
  kill -0 "$server_pid" 2>/dev/null || alive=no
  kill -USR1 "$client"
  wait "$client" || echo "heads.sh: $name: the client failed" >&2
  started_pids=("$server_job")
  echo "$name $conns $size $(value_of sent "$report") $(value_of stalled "$report")" \
    "$(value_of connect_failed "$report") $(value_of held "$report")" \
    "$(endings ended_while_sending "$report") $(endings ended_while_held "$report")" \
    "$idle $hold $state $alive $(value_of send_phase_s "$report") $unread" >>"$out"
  echo "heads.sh: $name ${conns} x $size: held $(value_of held "$report"), idle $idle," \
    "hold $hold KiB (VmRSS RssAnon), $unread KiB unread, state call $state" >&2
}

# The results as a table: growth per client held, and against the bytes held. A line per run:
# server conns size sent stalled connect_failed held ended_while_sending ended_while_held
# idle_rss idle_anon hold_rss hold_anon put_status put_seconds alive send_seconds unread_kib.
table() {
  awk 'BEGIN {
         printf "%-8s %6s %8s %5s %5s %7s %6s %-14s %-14s %10s %9s %6s %10s %4s %7s %5s %6s\n",
           "server", "conns", "size", "sent", "held", "stalled", "failed", "ended_sending",
           "ended_held", "growth_KiB", "per_held", "x_held", "unread_KiB", "put", "put_ms", "alive",
           "send_s"
       }
       {
         held = $7; growth = $12 - $10
         per = held > 0 ? sprintf("%.0f", growth * 1024 / held) : "-"
         ratio = held > 0 ? sprintf("%.2f", growth * 1024 / (held * $3)) : "-"
         printf "%-8s %6d %8d %5d %5d %7d %6d %-14s %-14s %10d %9s %6s %10d %4s %7.1f %5s %6s\n",
           $1, $2, $3, $4, held, $5, $6, $8, $9, growth, per, ratio, $18, $14, $15 * 1000, $16, $17
       }' "$1"
}

echo "heads.sh: servers $servers; $conns clients, heads of $sizes bytes; server cpus" \
  "${server_cpus:-any}, client cpus ${client_cpus:-any}, nginx workers $workers" >&2
: >"$out"
for s in $servers; do
  if [ "$s" = fenwarp ] && [ ! -x "$fenwarp" ]; then
    echo "heads.sh: $fenwarp not built; fenwarp skipped" >&2
    continue
  fi
  if [ "$s" = baseline ] && [ ! -x "$baseline" ]; then
    echo "heads.sh: no baseline binary (--baseline PATH); baseline skipped" >&2
    continue
  fi
  for size in $sizes; do
    if ! start_server "$s" "${port[$s]}" || ! answers_state "$s"; then
      echo "heads.sh: $s did not start or does not answer the state call; skipped" >&2
      stop_server
      continue 2
    fi
    crowd "$s" "$size"
    stop_server
  done
done

table "$out"
if [[ "$out" == "$run_dir"/* ]]; then
  cp "$out" "${TMPDIR:-/tmp}/fenwarp-bench-heads-last.tsv"
  echo "raw results: ${TMPDIR:-/tmp}/fenwarp-bench-heads-last.tsv" >&2
fi
