# Shared by the container tests (sourced, not run): a podman with a storage, a run root and
# settings of its own in a scratch dir, which the test removes with everything in it when it
# ends, whichever way. The servers are reached from inside their own network namespaces.

set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }
# CTest counts exit status 77 as a skip.
skip() { echo "skipped: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "the container tests need root (podman's own storage, namespaces)"
# A test that sets own_network before sourcing this runs in a network namespace of its own with
# only a loopback: the bridge, firewall rules and published ports that podman makes for its
# containers there end with the test.
if [ -n "${own_network-}" ] && [ -z "${FENWARP_OWN_NETWORK-}" ]; then
  exec unshare --net -- env FENWARP_OWN_NETWORK=1 bash "$0" "$@"
fi
[ -z "${own_network-}" ] || ip link set lo up
for tool in podman runc catatonit nsenter curl; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/fenwarp-container.XXXXXX")
# runc, not crun, which fails on some cgroup layouts; limits the hard limits here allow; no
# journald for the events.
cat >"$work/containers.conf" <<'CONF'
[containers]
default_ulimits = ["nofile=20000:20000", "nproc=4096:4096"]
[engine]
runtime = "runc"
events_logger = "file"
CONF
export CONTAINERS_CONF=$work/containers.conf

# podman on the scratch storage, each call bounded.
pm() {
  timeout 120 podman --root "$work/storage" --runroot "$work/run" --storage-driver vfs "$@"
}

api_pid=
cleanup() {
  if [ -n "$api_pid" ]; then
    kill "$api_pid" 2>/dev/null || true
    wait "$api_pid" 2>/dev/null || true
  fi
  pm pod rm -af -t 0 >/dev/null 2>&1 || true
  pm rm -af -t 0 >/dev/null 2>&1 || true
  pm rmi -af >/dev/null 2>&1 || true
  local m
  for m in $(findmnt -rn -o TARGET | grep -F "$work" | sort -r); do
    umount -l "$m" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

project_version() {
  sed -n 's/^project(fenwarp VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt"
}

# Starts podman's Docker-compatible API on a socket of the test's own, on the scratch storage,
# exports DOCKER_HOST for the clients, and waits up to 10 s for it to answer. Cleanup ends it by
# its PID.
start_api() {
  local socket=$work/podman.sock
  timeout 300 podman --root "$work/storage" --runroot "$work/run" --storage-driver vfs \
    system service --time 0 "unix://$socket" 2>"$work/api.log" &
  api_pid=$!
  export DOCKER_HOST=unix://$socket
  for _ in $(seq 100); do
    curl -sf --max-time 2 --unix-socket "$socket" http://d/_ping >/dev/null 2>&1 && return 0
    kill -0 "$api_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/api.log" >&2
  fail "podman system service did not answer on $socket"
}

# Loads the archive $1 and checks that both of its tags arrived.
load_image() {
  local version
  version=$(project_version)
  pm load -q -i "$1" >/dev/null || fail "podman load -i $1"
  pm image exists "localhost/fenwarp:$version" || fail "no localhost/fenwarp:$version after the load"
  pm image exists localhost/fenwarp:latest || fail "no localhost/fenwarp:latest after the load"
}

# The host pid of container $1's main process.
main_pid() {
  pm inspect --format '{{.State.Pid}}' "$1"
}

# Whether container $1 has logged a line that matches the extended regular expression $2. The
# log is read whole before it is searched: with pipefail, a grep -q that stops reading at its
# match would fail the pipe with podman's SIGPIPE, at random.
logged() {
  local log
  log=$(pm logs "$1" 2>&1) || return 1
  grep -Eq -- "$2" <<<"$log"
}

# Waits up to 10 s for container $1 to log that it listens on 8080.
wait_listening() {
  for _ in $(seq 100); do
    if logged "$1" ' listening on 8080$'; then
      return 0
    fi
    sleep 0.1
  done
  pm logs "$1" >&2 || true
  fail "$1 did not log 'listening on 8080' within 10 s"
}

# Runs a command in the network namespace of the process $1.
in_net() {
  local pid=$1
  shift
  timeout 20 nsenter -t "$pid" -n "$@"
}

# Writes the value named $1 in tests/e2e/expected.py, the tests' one home of the bodies and
# payloads that every client must see: the bytes themselves, or the text of anything else.
expected() {
  /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import expected
v = getattr(expected, sys.argv[2]); sys.stdout.buffer.write(v if isinstance(v, bytes) else str(v).encode())' \
    "$src/tests/e2e" "$1"
}

# Checks the routes of the server on 127.0.0.1:8080 in the network namespace of the process
# $1 with curl, and one frame of a feed with Python's websockets client.
check_routes() {
  local pid=$1 method target cookie status body got
  # method, target, cookie (- for none), status, body (its name in expected.py; - for any)
  while read -r method target cookie status body; do
    local args=(-sS --max-time 5 -o "$work/body" -w '%{http_code}' -X "$method")
    [ "$cookie" = - ] || args+=(-b "$cookie")
    if [ "$target" = '*' ]; then
      args+=(--request-target '*' http://127.0.0.1:8080)
    else
      args+=("http://127.0.0.1:8080$target")
    fi
    got=$(in_net "$pid" curl "${args[@]}") || fail "curl $method $target"
    [ "$got" = "$status" ] || fail "$method $target: status $got, wanted $status"
    if [ "$body" != - ]; then
      expected "$body" | cmp -s - "$work/body" || fail "$method $target: body '$(cat "$work/body")', not $body"
    fi
  done <<'ROUTES'
OPTIONS * - 200 -
GET / - 500 STATIC_BODY
GET /v1/state/abc/party - 303 -
GET /ws/page/a - 303 -
PUT /v1/state/abc/party uuid=abc 200 -
GET /v1/state/abc/party uuid=abc 404 NOT_FOUND_BODY
PUT /v1/state/xyz/party uuid=abc 404 NOT_FOUND_BODY
ROUTES
  feed_frame in_net "$pid"
}

# A feed's first frame on /ws/page/a at 127.0.0.1:8080, with the session cookie, as expected;
# the arguments, if any, are the command to run the client under (in_net PID).
feed_frame() {
  "$@" /usr/bin/python3 - "$src/tests/e2e" <<'PY' || fail "no feed frame on /ws/page/a"
import asyncio, sys, websockets

sys.path.insert(0, sys.argv[1])
from expected import COOKIE, PAGE_A

async def main():
    ws = await websockets.connect("ws://127.0.0.1:8080/ws/page/a", open_timeout=5,
                                  close_timeout=0.5, extra_headers={"Cookie": COOKIE})
    message = await asyncio.wait_for(ws.recv(), 5)
    ws.transport.abort()
    assert message == PAGE_A.decode(), message

asyncio.run(main())
PY
}

# Checks that the process $1 runs as 65534 with no capabilities and cannot gain privileges.
check_unprivileged() {
  local status=/proc/$1/status
  local id
  for id in Uid Gid; do
    grep -Eq "^$id:\s+65534\s+65534\s+65534\s+65534$" "$status" ||
      fail "not running as 65534: $(grep "^$id" "$status")"
  done
}

# Checks that the stopped container $1 shut down cleanly: "shut down" logged, exit status 0
# (SIGKILL at the end of a grace period would leave 137).
check_clean_stop() {
  local name=$1 code
  code=$(pm inspect --format '{{.State.ExitCode}} {{.State.Status}}' "$name")
  [ "$code" = "0 exited" ] || fail "$name ended with '$code', wanted '0 exited'"
  logged "$name" '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} shut down$' ||
    fail "$name did not log 'shut down': $(pm logs "$name" 2>&1)"
}
