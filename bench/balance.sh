#!/usr/bin/env bash
# A balanced set under feed load: N fenwarp instances, each in a network namespace of its own,
# behind nftables DNAT round robin on a virtual address (bench/netset.sh), with a health checker
# that sends OPTIONS * to each instance once a second and takes the ones that fail out of the
# rule. wsload processes in a client namespace open N x FEEDS feeds through the virtual address
# and hold them; halfway through the hold one instance is stopped (SIGINT) while a prober sends
# a request every 100 ms for 5 s. Prints the feeds each instance held and its resident memory,
# the summed wsload report (failures, frames, interval p50/p99/max, dropped = the feeds that
# ended), and the prober's tally.
#
# usage: bench/balance.sh [--instances 3] [--feeds 19000] [--procs N] [--threads 2] [--rate 1000]
#          [--hold 60] [--src-count 4] [--fenwarp PATH] [--build DIR]
# --feeds is per instance; --procs (default: one per instance) splits the clients, each process
# holding at most 20,000 descriptors; --rate is connections per second over all processes.
# Needs root.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$bench_dir/netset.sh"

fenwarp=$default_fenwarp
bench_build=$default_build
instances=3 feeds=19000 procs= threads=2 rate=1000 hold=60 src_count=4
while [ $# -gt 0 ]; do
  case $1 in
    --instances) instances=$2 ;;
    --feeds) feeds=$2 ;;
    --procs) procs=$2 ;;
    --threads) threads=$2 ;;
    --rate) rate=$2 ;;
    --hold) hold=$2 ;;
    --src-count) src_count=$2 ;;
    --fenwarp) fenwarp=$2 ;;
    --build) bench_build=$2 ;;
    *) usage; exit 2 ;;
  esac
  shift 2
done
procs=${procs:-$instances}
conns=$((instances * feeds))
wsload=$(need_helper wsload)
[ "$(id -u)" -eq 0 ] || { echo "balance.sh: needs root (network namespaces)" >&2; exit 2; }

fail() { echo "balance.sh: $*" >&2; exit 1; }
checker_pid=
trap 'kill "$checker_pid" 2>/dev/null || true; netset_down; cleanup' EXIT

netset_up "$instances" $((procs * src_count))
for ((i = 1; i <= instances; i++)); do
  netset_start "$i" "$fenwarp" "$run_dir/fenwarp.$i.log"
done
live=$(seq -s ' ' "$instances")
netset_balance $live

# The health checker: once a second, the rule follows the instances that answer; it ends with
# the run (bounded by the ramp, the hold and a margin).
checker() {
  local now
  for _ in $(seq $((conns / rate + hold + 30))); do
    now=$(netset_healthy | tr '\n' ' ')
    now=${now% }
    if [ -n "$now" ] && [ "$now" != "$live" ]; then
      netset_balance $now
      echo "$(date +%s.%N) balancing over $now" >>"$run_dir/checker.log"
      live=$now
    fi
    sleep 1
  done
}
checker &
checker_pid=$!

echo "balance.sh: $instances instances x $feeds feeds through nftables DNAT, $procs wsload" \
  "processes x $threads threads, $rate conn/s, hold ${hold}s" >&2
start_at=$(python3 -c 'import time; print(f"{time.time() + 1.0:.3f}")')
share=$(((conns + procs - 1) / procs))
client_pids=()
for ((j = 0; j < procs; j++)); do
  n=$((conns - j * share < share ? conns - j * share : share))
  [ "$n" -gt 0 ] || break
  ip netns exec "$netset_client" "$wsload" --host "$netset_vip" --port 8080 --path /ws/page/a \
    --cookie uuid=bench --conns "$n" --threads "$threads" \
    --rate "$(python3 -c "print($rate * $n / $conns)")" --hold "$hold" \
    --src-net 10.212.0 --src-first $((10 + j * src_count)) --src-count "$src_count" \
    --start-at "$start_at" --histogram "$run_dir/set.$j.hist" >"$run_dir/set.$j.out" &
  client_pids+=($!)
  started_pids+=($!)
done

# Before the ramp, after it (the feeds each instance holds), and halfway through the hold.
declare -A rss_before
for ((i = 1; i <= instances; i++)); do rss_before[$i]=$(rss_kib "${netset_pids[i]}"); done
ramp=$(python3 -c "print($conns / $rate + 1)")
sleep "$ramp"
sleep 5
echo "per instance, after the ramp:"
for ((i = 1; i <= instances; i++)); do
  held=$(netset_in "$(netset_instance_ns "$i")" ss -Htn state established '( sport = :8080 )' | wc -l)
  rss=$(rss_kib "${netset_pids[i]}")
  echo "  instance $i: feeds=$held rss_kib=${rss_before[$i]}->$rss" \
    "bytes_per_feed=$(((rss - rss_before[$i]) * 1024 / (held > 0 ? held : 1)))"
done
sleep $((hold / 2 - 5 > 0 ? hold / 2 - 5 : 0))

# One instance stops; a request every 100 ms for 5 s shows when new requests succeed again.
stop_at=$(date +%s.%N)
kill -INT "${netset_pids[1]}"
ok=0 failed=0 last_failed=
for _ in $(seq 50); do
  t=$(date +%s.%N)
  if code=$(netset_in "$netset_client" curl -s -o /dev/null -w '%{http_code}' --max-time 1 \
    "http://$netset_vip:8080/") && [ "$code" = 500 ]; then
    ok=$((ok + 1))
  else
    failed=$((failed + 1)) last_failed=$t
  fi
  sleep 0.1
done
netset_stop 1
echo "instance 1 stopped (SIGINT): exit status $netset_status"
echo "prober: $ok answered, $failed failed of 50 requests in 5 s;" \
  "last failure $(python3 -c "print(f'{${last_failed:-$stop_at} - $stop_at:.2f}')") s after the stop"
[ ! -f "$run_dir/checker.log" ] ||
  awk -v t0="$stop_at" '{ t = $1; sub(/^[^ ]* /, "")
    printf "checker: %.2f s after the stop: %s\n", t - t0, $0 }' "$run_dir/checker.log"

for pid in "${client_pids[@]}"; do
  wait "$pid" || echo "balance.sh: a load client failed" >&2
done
started_pids=()
echo
python3 "$bench_dir/ws_merge.py" set "$run_dir/set" "${#client_pids[@]}" 0 "$(getconf CLK_TCK)" |
  grep -v '^server_cpu_s='
