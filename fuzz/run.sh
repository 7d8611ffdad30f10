#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in the project's `fuzz` preset and runs each for the given number of seconds, one after
# another.
#
#   fuzz/run.sh SECONDS [BUILD_DIR [TARGET...]]
#
# BUILD_DIR defaults to /tmp/build-fuzz. Each target starts from its seeds in
# fuzz/corpus/<target>/ and from what earlier runs in the same BUILD_DIR found
# (BUILD_DIR/corpus/<target>/); a failing input is kept as BUILD_DIR/findings/<target>/crash-*.
# The compiler is $FUZZ_CXX, else clang++ or clang++-14 from PATH. Exits non-zero when a
# target could not be built or found an input that breaks a property.
set -euo pipefail

seconds=${1:?usage: fuzz/run.sh SECONDS [BUILD_DIR [TARGET...]]}
build=${2:-/tmp/build-fuzz}
shift $(($# < 2 ? $# : 2))
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

cxx=${FUZZ_CXX:-$(command -v clang++ || command -v clang++-14 || true)}
if [ -z "$cxx" ]; then
  echo "fuzz: no clang++ found (install clang and libclang-rt-14-dev, or set FUZZ_CXX)" >&2
  exit 1
fi

(cd "$root" && cmake --preset fuzz -B "$build" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null)
cmake --build "$build" --target fuzzers -j "$(nproc)" >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in "$here"/corpus/*/; do
    targets+=("$(basename "$dir")")
  done
fi

failed=()
printf '%-10s %10s %8s %6s %6s %7s  %s\n' target runs exec/s cov ft corpus result
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  findings=$build/findings/$t
  log=$build/logs/$t.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  result=ok
  # -timeout catches a hang on one input; -rss_limit_mb unbounded growth.
  if ! "$build/fuzz/fuzz_$t" "$corpus" "$here/corpus/$t" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1; then
    result="FAILED, see $log"
    failed+=("$t")
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  units=$(find "$corpus" -type f | wc -l)
  printf '%-10s %10s %8s %6s %6s %7s  %s\n' "$t" "${runs:--}" "${speed:--}" "${cov:--}" \
    "${ft:--}" "$units" "$result"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]}" >&2
  for t in "${failed[@]}"; do
    grep -E 'property violated|ERROR: |SUMMARY: ' "$build/logs/$t.log" | head -n 5 >&2 || true
  done
  exit 1
fi
