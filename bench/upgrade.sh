#!/usr/bin/env bash
# WebSocket upgrades per server core: wsload --cycle keeps N slots busy, each connecting, checking
# the 101 and its Sec-WebSocket-Accept, waiting for the first frame and closing, then connecting
# again, against fenwarp, the Node peer (npm's ws) and the feed floor, run in turn (the order
# reversed every other round). Every server sends its first frame a second after the 101, so a
# cycle lasts about a second and the rate is about N per second for all of them; what tells them
# apart is the server's CPU time (utime + stime over the measured window) per completed cycle, and
# its inverse, the upgrades per server CPU-second. Prints the medians over the rounds: upgrades/s,
# failures, connect-to-101 p50 and p99, CPU per upgrade, the per-core rate and fenwarp's ratios.
#
# usage: bench/upgrade.sh [--fenwarp PATH] [--build DIR] [--rounds 3] [--duration 10]
#          [--slots "2000 6000"] [--threads 4] [--src-count 32]
#          [--servers "fenwarp node feedfloor"] [--workers N] [--server-cpus LIST]
#          [--client-cpus LIST] [--out FILE] [--port 18380]
# --duration is the measured window in seconds: it starts 2 s after the slots have started
# (over 1 s). Sockets are bound to 127.0.0.1 ... 127.0.0.K, K = --src-count, in turn: the client
# closes first, so the TIME_WAIT sockets are its own. The whole run is in a network namespace that
# the script makes and removes (root needed), so that those tens of thousands of TIME_WAIT sockets
# stay out of the host's loopback.
set -euo pipefail

if [ -z "${upgrade_netns:-}" ]; then
  ns=fwup$$
  ip netns add "$ns" || { echo "upgrade.sh: cannot make a network namespace (root?)" >&2; exit 2; }
  trap 'ip netns delete "$ns"' EXIT
  ip -n "$ns" link set lo up
  # Job control, so that the run inside keeps SIGINT's default; a signal here is passed on to it.
  set -m
  upgrade_netns=$ns ip netns exec "$ns" "$0" "$@" &
  inner=$!
  set +m
  trap 'kill -TERM "$inner" 2>/dev/null || true' INT TERM
  rc=0
  until wait "$inner"; do
    rc=$?
    kill -0 "$inner" 2>/dev/null || break
  done
  exit "$rc"
fi

source "$(dirname "$0")/lib.sh"

fenwarp=$default_fenwarp
bench_build=$default_build
rounds=3 duration=10 slots="2000 6000" threads=4 src_count=32
servers="fenwarp node feedfloor"
workers="" server_cpus="" client_cpus="" out=""
base_port=18380

while [ $# -gt 0 ]; do
  case $1 in
    --fenwarp) fenwarp=$2 ;;
    --build) bench_build=$2 ;;
    --rounds) rounds=$2 ;;
    --duration) duration=$2 ;;
    --slots) slots=$2 ;;
    --threads) threads=$2 ;;
    --src-count) src_count=$2 ;;
    --servers) servers=$2 ;;
    --workers) workers=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --client-cpus) client_cpus=$2 ;;
    --out) out=$2 ;;
    --port) base_port=$2 ;;
    *) usage; exit 2 ;;
  esac
  shift 2
done
wsload=$(need_helper wsload)
[ -n "$out" ] || out="$run_dir/results.tsv"
set_pins
node_peer=ws-server.js
# A server that reads no more after the 101 finds a closed feed only when a send fails, so it
# holds about three descriptors per slot.
ulimit -n "$(ulimit -Hn)"

declare -A port pid
port[fenwarp]=$base_port
port[node]=$((base_port + 1))
port[feedfloor]=$((base_port + 2))

# Sleeps until the wall-clock instant $1 (epoch seconds), if it is still ahead.
sleep_until() {
  sleep "$(python3 -c "import time; print(f'{max(0.0, $1 - time.time()):.3f}')")"
}

# The connections this namespace's listeners had no room for so far (a full accept queue drops
# the client's ACK or SYN, and the client retries a second later).
listen_overflows() {
  awk '$1 == "TcpExt:" { if (!seen++) { split($0, names) } else { for (i = 2; i <= NF; i++)
    if (names[i] == "ListenOverflows") print $i } }' /proc/net/netstat
}

# One wsload --cycle run of $3 slots against server $2, its report in $run_dir/cycle.out; with $4,
# the server's CPU ticks over the window are appended to the results as round $1.
cycle_run() {
  local round=$1 name=$2 n=$3 record=${4:-} start_at from to a b client p kept=() over
  over=$(listen_overflows)
  start_at=$(python3 -c 'import time; print(f"{time.time() + 0.5:.3f}")')
  "${client_pin[@]}" "$wsload" --cycle 1 --port "${port[$name]}" --path /ws/page/a \
    --cookie uuid=bench --conns "$n" --rate "$n" --hold "$duration" --threads "$threads" \
    --src-count "$src_count" --start-at "$start_at" >"$run_dir/cycle.out" &
  client=$!
  started_pids+=("$client")
  from=$(python3 -c "print($start_at + 1 + 2)")
  to=$(python3 -c "print($from + $duration)")
  sleep_until "$from"
  a=$(cpu_ticks "${pid[$name]}")
  sleep_until "$to"
  b=$(cpu_ticks "${pid[$name]}")
  wait "$client" || echo "upgrade.sh: the load client failed" >&2
  for p in "${started_pids[@]}"; do
    [ "$p" = "$client" ] || kept+=("$p")
  done
  started_pids=("${kept[@]}")
  over=$(($(listen_overflows) - over))
  [ -z "$record" ] || echo "$round $name $n $((b - a)) $(getconf CLK_TCK)" \
    "$(tr '\n' ' ' <"$run_dir/cycle.out")listen_overflows=$over" >>"$out"
  # The closed feeds of a server that does not read end with its next failed sends.
  sleep 3
}

active=()
for s in $servers; do
  if [ "$s" = fenwarp ] && [ ! -x "$fenwarp" ]; then
    echo "upgrade.sh: $fenwarp not built; fenwarp skipped" >&2
    continue
  fi
  if ! start_server "$s" "${port[$s]}"; then
    echo "upgrade.sh: $s did not start listening; skipped" >&2
    stop_server
    continue
  fi
  pid[$s]=$server_pid
  # A warm-up, not recorded, that also checks the server completes cycles.
  duration_kept=$duration duration=1
  cycle_run 0 "$s" 200
  duration=$duration_kept
  if ! grep -q '^cycles=[1-9]' "$run_dir/cycle.out"; then
    echo "upgrade.sh: $s completes no upgrade cycle; skipped" >&2
    stop_server
    continue
  fi
  active+=("$s")
done
[ ${#active[@]} -gt 0 ] || { echo "upgrade.sh: no server to measure" >&2; exit 1; }

echo "upgrade.sh: servers ${active[*]}; $rounds rounds of ${duration}s, slots $slots," \
  "wsload -t$threads, workers $(server_workers), server cpus ${server_cpus:-any}," \
  "client cpus ${client_cpus:-any}" >&2
results_header "${active[@]}" >"$out"
for r in $(seq "$rounds"); do
  order=("${active[@]}")
  if [ $((r % 2)) -eq 0 ]; then
    order=()
    for ((i = ${#active[@]} - 1; i >= 0; i--)); do order+=("${active[$i]}"); done
  fi
  for n in $slots; do
    for s in "${order[@]}"; do
      echo "upgrade.sh: round $r $s slots=$n" >&2
      cycle_run "$r" "$s" "$n" record
    done
  done
done

# Each line of the results: round server slots cpu_ticks clk_tck key=value... (wsload's report),
# after the head's "# commit fenwarp C" line.
python3 - "$out" <<'PY'
import statistics
import sys
from collections import defaultdict

runs = defaultdict(dict)
for line in open(sys.argv[1]):
    if line.startswith("# commit "):
        print("{} at {}".format(*line.split()[2:4]))
    if line.startswith("#") or not line.strip():
        continue
    f = line.split()
    rnd, server, slots, ticks, clk = f[:5]
    kv = dict(x.split("=", 1) for x in f[5:])
    cycles = int(kv["cycles"])
    cpu_s = int(ticks) / int(clk)
    runs[(server, int(slots))][int(rnd)] = {
        "rate": float(kv["cycles_per_s"]),
        "fail": sum(int(kv[k]) for k in ("connect_failed", "handshake_failed", "frame_failed")),
        "timeouts": int(kv["timeouts"]),
        "over": int(kv["listen_overflows"]),
        "p50": float(kv["upgrade_p50_ms"]),
        "p99": float(kv["upgrade_p99_ms"]),
        "cpu_us": cpu_s * 1e6 / max(cycles, 1),
        "core": cycles / cpu_s if cpu_s > 0 else float("inf"),
        "busy": cpu_s / float(kv["window_s"]),
        "client": float(kv["client_cpu_s"]),
    }

def med(rs, key):
    return statistics.median(r[key] for r in rs.values())

print(f"{'server':9} {'slots':>5} {'upgrades/s':>10} {'fail':>4} {'t/o':>4} {'p50 ms':>6} "
      f"{'p99 ms':>6} {'CPU us/upg':>10} {'upg/CPU-s':>9} {'srv CPU':>7} {'overflow':>8} {'rounds':>6}")
for (server, slots), rs in sorted(runs.items(), key=lambda kv: (kv[0][1], kv[0][0])):
    print(f"{server:9} {slots:5} {med(rs, 'rate'):10.0f} {sum(r['fail'] for r in rs.values()):4} "
          f"{sum(r['timeouts'] for r in rs.values()):4} {med(rs, 'p50'):6.2f} {med(rs, 'p99'):6.2f} "
          f"{med(rs, 'cpu_us'):10.1f} {med(rs, 'core'):9.0f} {med(rs, 'busy'):7.2f} "
          f"{sum(r['over'] for r in rs.values()):8} {len(rs):6}")
print("per-core rate of fenwarp over the peer's, median (range) of the rounds' ratios:")
for (server, slots), rs in sorted(runs.items(), key=lambda kv: (kv[0][1], kv[0][0])):
    mine = runs.get(("fenwarp", slots))
    if server == "fenwarp" or not mine:
        continue
    ratios = [mine[r]["core"] / rs[r]["core"] for r in rs if r in mine]
    if ratios:
        print(f"  fenwarp / {server:9} at {slots:5} slots: {statistics.median(ratios):.2f} "
              f"({min(ratios):.2f}-{max(ratios):.2f})")
PY
if [ -z "${keep_run_dir:-}" ] && [[ "$out" == "$run_dir"/* ]]; then
  cp "$out" "${TMPDIR:-/tmp}/fenwarp-bench-upgrade-last.tsv"
  echo "raw results: ${TMPDIR:-/tmp}/fenwarp-bench-upgrade-last.tsv" >&2
fi
