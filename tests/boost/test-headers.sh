#!/usr/bin/env bash
# Checks that every Boost header the build's files included comes from the Boost that CMake
# found. A build against headers unpacked elsewhere (the boost174 preset) still has the
# installed Boost in the compiler's default search path: a header the found version lacks would
# be taken from the installed one without a word, and the build would mix two versions.
#
# Usage: test-headers.sh BUILD_DIR BOOST_INCLUDE_DIR
# Reads the compiler's dependency files (*.o.d) of BUILD_DIR; the nested fuzz build is its own.
set -euo pipefail

build=$1
include=$(realpath "$2")

mapfile -t depfiles < <(find "$build" -name '*.o.d' -not -path "$build/tests/fuzz/build/*")
if [ ${#depfiles[@]} -eq 0 ]; then
  echo "skipped: no dependency files in $build (a generator that keeps none)"
  exit 0
fi

# Every path in them with a boost/ folder, resolved as the compiler saw it.
strays=$(cat "${depfiles[@]}" | tr ' \\' '\n\n' | grep '/boost/' | sort -u |
  xargs -r realpath | grep -v "^$include/boost/" | sort -u || true)
if [ -n "$strays" ]; then
  echo "FAIL: Boost headers from outside $include:" >&2
  head -20 <<<"$strays" >&2
  exit 1
fi
echo "${#depfiles[@]} objects: every Boost header from $include"
