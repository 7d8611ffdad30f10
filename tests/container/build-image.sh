#!/usr/bin/env bash
# Builds the image with scripts/image from the given binary into the given dir, for the tests
# that load it.
#
# usage: build-image.sh BINARY OUT_DIR
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "skipped: building the image here needs root"; exit 77; }
exec "$(dirname "$0")/../../scripts/image" --binary "$1" --out "$2"
