#!/usr/bin/env bash
# Feed churn: N feeds held for M periods while a tenth of them (one group of N/G) is replaced each
# period. G wsload processes start together; group k ends after k+1 periods and is started again
# GAP seconds later for the rest of the run (the gap lets the server close the old feeds first, so
# the process never holds more than N of them). The server's resident memory and open descriptors
# are sampled every --sample seconds; at the end the groups' reports are summed.
#
# usage: bench/churn.sh [--fenwarp PATH] [--build DIR] [--feeds 19000] [--groups 10]
#          [--periods 10] [--period 60] [--gap 5] [--rate 2000] [--sample 10]
#          [--server-cpus LIST] [--client-cpus LIST] [--port 18380]
# --rate is connections per second over all groups at the start; a restarted group opens its
# feeds at half that rate.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

fenwarp=$default_fenwarp
bench_build=$default_build
feeds=19000 groups=10 periods=10 period=60 gap=5 rate=2000 sample=10
server_cpus="" client_cpus="" port=18380

while [ $# -gt 0 ]; do
  case $1 in
    --fenwarp) fenwarp=$2 ;;
    --build) bench_build=$2 ;;
    --feeds) feeds=$2 ;;
    --groups) groups=$2 ;;
    --periods) periods=$2 ;;
    --period) period=$2 ;;
    --gap) gap=$2 ;;
    --rate) rate=$2 ;;
    --sample) sample=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --client-cpus) client_cpus=$2 ;;
    --port) port=$2 ;;
    *) usage; exit 2 ;;
  esac
  shift 2
done
wsload=$(need_helper wsload)
set_pins
share=$((feeds / groups))

now() { python3 -c 'import time; print(f"{time.time():.3f}")'; }
calc() { python3 -c "print(round($1, 3))"; }

start_server fenwarp "$port"

cpu_before=$(cpu_ticks "$server_pid")
start_at=$(calc "$(now) + 1")
end_at=$(calc "$start_at + $periods * $period")
runs=0

# One wsload run of group $1 (its own source addresses) as run number $2, starting at $3 at
# $4 connections/s and ending at $5 (epoch seconds).
group_run() {
  local k=$1 n=$2 at=$3 r=$4 until=$5
  "${client_pin[@]}" "$wsload" --port "$port" --path /ws/page/a --cookie uuid=bench \
    --conns "$share" --threads 1 --rate "$r" --start-at "$at" \
    --hold "$(calc "$until - $at - $share / $r")" --src-first $((1 + k * 4)) --src-count 4 \
    --pid "$server_pid" --histogram "$run_dir/churn.$n.hist" >"$run_dir/churn.$n.out"
}

# Group $1: first run to the end of period k+1, then (after the gap) to the end of the run.
group() {
  local k=$1 first_end
  first_end=$(calc "$start_at + ($k + 1) * $period")
  group_run "$k" "$k" "$start_at" "$(calc "$rate / $groups")" "$first_end" || return 1
  if [ "$k" -lt $((groups - 1)) ] && [ "$k" -lt $((periods - 1)) ]; then
    sleep "$gap"
    local at
    at=$(calc "$(now) + 0.5")
    group_run "$k" $((groups + k)) "$at" "$(calc "$rate / 2")" "$end_at"
  fi
}

echo "churn.sh: $feeds feeds in $groups groups, one replaced every ${period}s for $periods" \
  "periods, server cpus ${server_cpus:-any}, client cpus ${client_cpus:-any}" >&2
group_pids=()
for ((k = 0; k < groups; k++)); do
  group "$k" &
  group_pids+=($!)
  started_pids+=($!)
done

echo "t_s rss_kib fds"
idle=$(rss_kib "$server_pid")
echo "0 $idle $(ls "/proc/$server_pid/fd" | wc -l)"
t=0
while [ "$(python3 -c "import time; print(int(time.time() < $end_at))")" = 1 ]; do
  sleep "$sample"
  t=$((t + sample))
  kill -0 "$server_pid" 2>/dev/null || { echo "churn.sh: the server exited" >&2; exit 1; }
  echo "$t $(rss_kib "$server_pid") $(ls "/proc/$server_pid/fd" | wc -l)"
done
failed=0
for pid in "${group_pids[@]}"; do
  wait "$pid" || failed=$((failed + 1))
done
started_pids=("$server_job")
cpu_after=$(cpu_ticks "$server_pid")
[ "$failed" -eq 0 ] || echo "churn.sh: $failed groups had a failed load client" >&2
for f in "$run_dir"/churn.*.out; do runs=$((runs + 1)); done
python3 "$bench_dir/ws_merge.py" churn "$run_dir/churn" "$runs" "$((cpu_after - cpu_before))" \
  "$(getconf CLK_TCK)" | grep -v '^rss_bytes_per_conn='   # per feed made, which churn multiplies
