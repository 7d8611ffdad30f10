#!/usr/bin/env bash
# contrib/compose/compose.yaml with Debian's docker-compose against podman's Docker-compatible
# API on a socket of the test's own, with the image that scripts/image wrote: up, the state call
# and a feed frame on the published port, a stop that ends fenwarp cleanly, and down leaving
# nothing behind.
#
# usage: test-compose.sh ARCHIVE
own_network=1
source "$(dirname "$0")/lib.sh"
archive=$1
file=$src/contrib/compose/compose.yaml
command -v docker-compose >/dev/null || fail "docker-compose is missing (scripts/setup installs it)"
grep -q "^ *image: localhost/fenwarp:$(project_version)$" "$file" ||
  fail "the Compose file's image is not localhost/fenwarp:$(project_version), the project version"

load_image "$archive"
start_api
compose() { timeout 60 docker-compose --ansi never -p fenwarp-test -f "$file" "$@"; }
compose up -d >"$work/compose.log" 2>&1 || { cat "$work/compose.log" >&2; fail "docker-compose up"; }
container=$(compose ps -q fenwarp)
[ -n "$container" ] || fail "docker-compose up started no fenwarp"
wait_listening "$container"

got=$(curl -sS --max-time 5 -o /dev/null -w '%{http_code}' -X PUT -b uuid=abc \
  http://127.0.0.1:8080/v1/state/abc/party) || fail "PUT /v1/state/abc/party"
[ "$got" = 200 ] || fail "PUT /v1/state/abc/party: status $got"
feed_frame
echo "compose: up, PUT 200, a feed frame on 127.0.0.1:8080"

compose stop -t 10 >>"$work/compose.log" 2>&1 || { cat "$work/compose.log" >&2; fail "docker-compose stop"; }
check_clean_stop "$container"
compose down >>"$work/compose.log" 2>&1 || { cat "$work/compose.log" >&2; fail "docker-compose down"; }
[ -z "$(pm ps -aq)" ] || fail "containers left behind: $(pm ps -a --format '{{.Names}}')"
left=$(pm network ls --format '{{.Name}}' | grep -v '^podman$' || true)
[ -z "$left" ] || fail "networks left behind: $left"
echo "compose: stop gave shut down and exit status 0; down left nothing"
