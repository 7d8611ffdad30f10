#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in the project's `fuzz` preset.
#
#   fuzz/build.sh [BUILD_DIR]
#
# BUILD_DIR defaults to /tmp/build-fuzz. The compiler is $FUZZ_CXX, else clang++ or clang++-14
# from PATH; the build runs $FUZZ_JOBS jobs (default: one per core).
set -euo pipefail

build=${1:-/tmp/build-fuzz}
root=$(cd "$(dirname "$0")/.." && pwd)

cxx=${FUZZ_CXX:-$(command -v clang++ || command -v clang++-14 || true)}
if [ -z "$cxx" ]; then
  echo "fuzz: no clang++ found (install clang and libclang-rt-14-dev, or set FUZZ_CXX)" >&2
  exit 1
fi

(cd "$root" && cmake --preset fuzz -B "$build" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null)
cmake --build "$build" --target fuzzers -j "${FUZZ_JOBS:-$(nproc)}" >/dev/null
