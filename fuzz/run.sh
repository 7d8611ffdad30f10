#!/usr/bin/env bash
# Runs the fuzz targets side by side, each for the given number of seconds, after building them
# with fuzz/build.sh (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer).
#
#   fuzz/run.sh [--no-build] SECONDS [BUILD_DIR [TARGET...]]
#
# BUILD_DIR defaults to /tmp/build-fuzz; --no-build takes the fuzzers already built there. The
# targets default to all of them. Each target starts from its seeds in fuzz/corpus/<target>/
# and from what earlier runs in the same BUILD_DIR found (BUILD_DIR/corpus/<target>/); a failing
# input is kept as BUILD_DIR/findings/<target>/crash-*. Exits non-zero when the targets could
# not be built or one found an input that breaks a property.
set -euo pipefail

usage="usage: fuzz/run.sh [--no-build] SECONDS [BUILD_DIR [TARGET...]]"
build_first=1
if [ "${1:-}" = --no-build ]; then
  build_first=0
  shift
fi
seconds=${1:?$usage}
build=${2:-/tmp/build-fuzz}
shift $(($# < 2 ? $# : 2))
here=$(cd "$(dirname "$0")" && pwd)

[ "$build_first" = 0 ] || "$here/build.sh" "$build"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in "$here"/corpus/*/; do
    targets+=("$(basename "$dir")")
  done
fi

# One target's run, in the background process that calls it; its output goes to its log.
fuzz() {
  local t=$1
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  # -timeout catches a hang on one input; -rss_limit_mb unbounded growth.
  exec "$build/fuzz/fuzz_$t" "$build/corpus/$t" "$here/corpus/$t" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/findings/$t/" \
    >"$build/logs/$t.log" 2>&1
}

mkdir -p "$build/logs"
pids=()
for t in "${targets[@]}"; do
  fuzz "$t" &
  pids+=($!)
done
# A script stopped early ends the runs still going.
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM

failed=()
printf '%-10s %10s %8s %6s %6s %7s  %s\n' target runs exec/s cov ft corpus result
for i in "${!targets[@]}"; do
  t=${targets[i]}
  log=$build/logs/$t.log
  result=ok
  if ! wait "${pids[i]}"; then
    result="FAILED, see $log"
    failed+=("$t")
  fi
  corpus=$build/corpus/$t
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  units=$(find "$corpus" -type f | wc -l)
  printf '%-10s %10s %8s %6s %6s %7s  %s\n' "$t" "${runs:--}" "${speed:--}" "${cov:--}" \
    "${ft:--}" "$units" "$result"
done
trap - EXIT

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]}" >&2
  for t in "${failed[@]}"; do
    grep -E 'property violated|ERROR: |SUMMARY: ' "$build/logs/$t.log" | head -n 5 >&2 || true
  done
  exit 1
fi
