#!/usr/bin/env bash
# Start-up and idle cost: time from exec to the listening socket accepting a connection (and to
# the first reply byte), over many runs, and resident memory after a second of idling. For
# fenwarp and, for comparison, nginx (master and workers counted together) and the floor.
#
# usage: bench/startup.sh [--fenwarp PATH] [--build DIR] [--runs 50] [--rss-runs 3]
#          [--workers N] [--servers "fenwarp nginx floor"] [--port P]
# --workers is nginx's and the floor's (default: one per CPU this script may run on, as fenwarp
# starts one worker per such CPU).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

fenwarp=$default_fenwarp
bench_build=$default_build
runs=50 rss_runs=3 workers=""
servers="fenwarp nginx floor"
port=18380

while [ $# -gt 0 ]; do
  case $1 in
    --fenwarp) fenwarp=$2 ;;
    --build) bench_build=$2 ;;
    --runs) runs=$2 ;;
    --rss-runs) rss_runs=$2 ;;
    --workers) workers=$2 ;;
    --servers) servers=$2 ;;
    --port) port=$2 ;;
    *) usage; exit 2 ;;
  esac
  shift 2
done
probe=$(need_helper startprobe)
if port_taken "$port"; then
  echo "startup.sh: something listens on port $port already; give another with --port" >&2
  exit 2
fi

# startprobe starts and stops each server itself, so nothing is left for cleanup but its own run.
for s in $servers; do
  if [ "$s" = fenwarp ] && [ ! -x "$fenwarp" ]; then
    echo "startup.sh: $fenwarp not built; skipped" >&2
    continue
  fi
  server_command "$s" "$port"
  echo "server=$s"
  "$probe" --runs "$runs" --rss-runs "$rss_runs" --port "$port" -- "${server_cmd[@]}" \
    2>"$run_dir/$s.log" &
  started_pids+=($!)
  wait $! || echo "startup.sh: $s failed in some runs (see below)" >&2
  started_pids=()
  tail -3 "$run_dir/$s.log" | grep -v 'listening on' >&2 || true
  echo
done
