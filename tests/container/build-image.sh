#!/usr/bin/env bash
# Builds the image with scripts/image from the given binary into the given dir, for the tests
# that load it: OUT_DIR/fenwarp-ARCH.oci.tar, for the architecture the binary was built for.
#
# usage: build-image.sh BINARY OUT_DIR
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "skipped: building the image here needs root"; exit 77; }
exec "$(dirname "$0")/../../scripts/image" --binary "$1" --out "$2"
