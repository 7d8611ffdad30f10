#!/usr/bin/env bash
# Renders nginx.conf for one run: render.sh PORT WORKERS RUNDIR [CONNECTIONS]. Writes
# RUNDIR/nginx.conf and prints the command that starts nginx on it in the foreground.
# CONNECTIONS is each worker's worker_connections (default 8192).
set -euo pipefail
[ $# -eq 3 ] || [ $# -eq 4 ] || { echo "usage: render.sh PORT WORKERS RUNDIR [CONNECTIONS]" >&2; exit 2; }
port=$1 workers=$2 rundir=$3 connections=${4:-8192}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$rundir"
sed -e "s|@PORT@|$port|g" -e "s|@WORKERS@|$workers|g" -e "s|@RUNDIR@|$rundir|g" \
  -e "s|@CONNECTIONS@|$connections|g" \
  "$here/nginx.conf" >"$rundir/nginx.conf"
echo "nginx -p $rundir -e stderr -c $rundir/nginx.conf"
