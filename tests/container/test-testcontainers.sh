#!/usr/bin/env bash
# contrib/testcontainers/'s example suite (node --test), with the settings that the README's
# "From your tests" gives, against podman's Docker-compatible API on a socket of the test's own,
# with the image that scripts/image wrote: the container started and waited for, the state call,
# a feed frame, and a clean stop.
#
# usage: test-testcontainers.sh ARCHIVE
own_network=1
source "$(dirname "$0")/lib.sh"
archive=$1
example=$src/contrib/testcontainers
command -v node >/dev/null || fail "node is missing (scripts/setup installs it)"
[ -d "$example/node_modules/testcontainers" ] ||
  fail "contrib/testcontainers/node_modules is missing (scripts/setup installs it)"

load_image "$archive"
start_api
# Ryuk, the reaper container, is an image from a registry; this machine pulls nothing, and the
# suite stops what it starts. The host override keeps the client on the loopback even inside a
# container, where it would try the bridge's gateway.
TESTCONTAINERS_RYUK_DISABLED=true TESTCONTAINERS_HOST_OVERRIDE=127.0.0.1 \
  FENWARP_IMAGE="localhost/fenwarp:$(project_version)" \
  timeout 120 node --test "$example/" || fail "the Testcontainers example failed"
[ -z "$(pm ps -aq)" ] || fail "containers left behind: $(pm ps -a --format '{{.Names}} {{.Status}}')"
echo "testcontainers: started, answered, stopped with exit status 0, removed"
