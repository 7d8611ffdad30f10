#!/usr/bin/env bash
# The image under the memory limit of contrib/kubernetes (256 MiB) meets a crowd: 1,000 clients
# that each send a request head with a header line of 1 MiB, never its end, and hold it. The
# server stays up (the container is not killed for its memory), answers a PUT made while the
# crowd is held, and sends every frame, about one a second, to a feed held throughout. The
# clients run in the container's network namespace.
#
# usage: test-crowd.sh ARCHIVE
source "$(dirname "$0")/lib.sh"
archive=$(realpath "$1")
# podman's monitor writes a file named "oom" into its working directory when the container is
# killed for its memory: into the scratch dir, which goes with the test.
cd "$work"
memory=256m clients=1000 fill=$((1024 * 1024))
hold=5 # seconds the crowd is held after the PUT

# The clients run in the background: stopped with the test, whichever way it ends.
client_pids=()
stop_clients() {
  local p
  for p in "${client_pids[@]}"; do
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}
trap 'stop_clients; cleanup' EXIT

cat >"$work/crowd.py" <<'PY'
"""The crowd test's clients. crowd.py E2E_DIR feed MAX_GAP: holds a feed of /ws/page/a until
SIGUSR1, then checks that no frame came more than MAX_GAP seconds after the one before. crowd.py E2E_DIR crowd N SIZE: N clients that each send an unfinished
head with a header of SIZE bytes and hold it; prints "ready" once every one has sent it (or was
refused, or 60 s have passed), and on SIGUSR1 how many the server still holds. Each ends by
itself within LIMIT seconds."""
import asyncio
import collections
import signal
import socket
import sys
import time

import websockets

sys.path.insert(0, sys.argv[1])
from expected import COOKIE, PAGE_A  # noqa: E402

SERVER = ("127.0.0.1", 8080)
LIMIT = 150


def stop_event():
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, stop.set)
    return stop


async def feed(max_gap):
    """Holds the feed until told to stop; what went wrong with its frames, or None."""
    stop = stop_event()
    ws = await websockets.connect("ws://127.0.0.1:8080/ws/page/a", open_timeout=5,
                                  close_timeout=0.5, extra_headers={"Cookie": COOKIE})
    start = time.monotonic()
    frames = []

    async def read():
        while True:
            message = await ws.recv()
            assert message == PAGE_A.decode(), f"unexpected frame {message!r}"
            frames.append(time.monotonic())

    print("open", flush=True)
    reader = asyncio.create_task(read())
    stopped = asyncio.create_task(stop.wait())
    await asyncio.wait({reader, stopped}, return_when=asyncio.FIRST_COMPLETED)
    end = time.monotonic()
    ws.transport.abort()
    held = end - start
    gaps = [b - a for a, b in zip([start] + frames, frames + [end])]
    print(f"feed: held {held:.1f} s, {len(frames)} frames, longest gap {max(gaps):.2f} s",
          flush=True)
    if reader.done():
        return f"the feed ended after {held:.1f} s: {reader.exception()!r}"
    if max(gaps) > max_gap:
        return f"the feed went {max(gaps):.2f} s without a frame"
    if abs(len(frames) - held) > max_gap:
        return f"{len(frames)} frames in {held:.1f} s"
    return None


def reply_status(sock):
    """The status the server answered on a connection it ended, or "no reply"."""
    try:
        data = sock.recv(64, socket.MSG_DONTWAIT)
    except OSError:
        data = b""
    parts = data.split(b" ", 2)
    return parts[1].decode() if data.startswith(b"HTTP/1.") and len(parts) > 1 else "no reply"


def ended(sock):
    """Whether the server has answered, closed or reset a held connection."""
    try:
        sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def tally(counter):
    return ", ".join(f"{n} {what}" for what, n in sorted(counter.items())) or "none"


async def crowd(clients, size):
    stop = stop_event()
    loop = asyncio.get_running_loop()
    # One copy of the head for every client.
    head = memoryview(b"GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + b"a" * size)
    sent, sending = [], set()
    failed, ended_sending = collections.Counter(), collections.Counter()

    async def client():
        sock = socket.socket()
        sock.setblocking(False)
        try:
            await loop.sock_connect(sock, SERVER)
        except OSError as e:
            failed[type(e).__name__] += 1
            sock.close()
            return
        sending.add(sock)
        try:
            await loop.sock_sendall(sock, head)
        except OSError:
            ended_sending[reply_status(sock)] += 1
            sending.discard(sock)
            sock.close()
            return
        sending.discard(sock)
        sent.append(sock)

    tasks = [asyncio.create_task(client()) for _ in range(clients)]
    await asyncio.wait(tasks, timeout=60)
    for t in tasks:
        t.cancel()  # a head the server does not read stays as it is: stalled
    print(f"ready: {len(sent)} sent whole, {len(sending)} stalled, {sum(failed.values())} not "
          f"connected ({tally(failed)}); ended while sending: {tally(ended_sending)}",
          flush=True)
    await stop.wait()
    open_ = sent + list(sending)
    gone = [s for s in open_ if ended(s)]
    print(f"held: {len(open_) - len(gone)} still held; ended while held: "
          f"{tally(collections.Counter(reply_status(s) for s in gone))}", flush=True)
    for s in open_:
        s.close()


async def main():
    if sys.argv[2] == "feed":
        return await asyncio.wait_for(feed(float(sys.argv[3])), LIMIT)
    return await asyncio.wait_for(crowd(int(sys.argv[3]), int(sys.argv[4])), LIMIT)


problem = asyncio.run(main())
if problem:
    print(f"{sys.argv[2]}: {problem}", flush=True)
    sys.exit(1)
PY

load_image "$archive"
# The manifest's memory limit, with no swap beyond it (Kubernetes gives none), and the open-files
# limit of these machines. A --ulimit replaces every default limit of containers.conf: nproc is
# given again, or podman asks for more processes than the hard limit lets it.
pm run -d --name fenwarp --network none --memory "$memory" --memory-swap "$memory" \
  --ulimit nofile=20000:20000 --ulimit nproc=4096:4096 localhost/fenwarp:latest >/dev/null ||
  fail "podman run"
wait_listening fenwarp
pid=$(main_pid fenwarp)

# Starts crowd.py with the arguments $1... in the server's network namespace, in the background,
# its output in $work/$1.out; sets client_pid. (nsenter runs it as itself: a signal to
# client_pid reaches Python.)
start_client() {
  nsenter -t "$pid" -n /usr/bin/python3 "$work/crowd.py" "$src/tests/e2e" "$@" \
    >"$work/$1.out" 2>&1 &
  client_pid=$!
  client_pids+=("$client_pid")
}

# Waits up to $3 s for client $1 to print a line that starts with $2.
wait_line() {
  local name=$1 start=$2 seconds=$3 i
  for ((i = 0; i < seconds * 10; i++)); do
    grep -qs "^$start" "$work/$name.out" && return 0
    sleep 0.1
  done
  cat "$work/$name.out" >&2
  fail "the $name client printed no '$start' within $seconds s"
}

# Stops client $1 (started as $2) and prints what it said; false when it failed.
finish_client() {
  local name=$1 p=$2 status=0
  kill -USR1 "$p" 2>/dev/null || true
  wait "$p" || status=$?
  grep -v '^open$' "$work/$name.out" || true
  return "$status"
}

# The feed's frames come a second apart. A frame is late by as long as its worker spends on the
# crowd's reads before it looks at its timer again, and on a loaded machine with 2 cores the
# worker gets a share of a core only (up to 0.4 s late seen here): the bound allows a second.
# Under emulation the server runs several times slower than the host, and how late a frame comes
# says how fast qemu is, not how the server shares its time: the bound only catches a feed the
# crowd stalls.
max_gap=2
if [ "$(pm image inspect --format '{{.Architecture}}' localhost/fenwarp:latest)" != \
  "$(pm info --format '{{.Host.Arch}}')" ]; then
  max_gap=4
fi
start_client feed "$max_gap"
feed_pid=$client_pid
wait_line feed open 10
start_client crowd "$clients" "$fill"
crowd_pid=$client_pid
wait_line crowd ready 90

sleep 2
put=$(in_net "$pid" curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -X PUT -b uuid=abc \
  http://127.0.0.1:8080/v1/state/abc/party) || true
put=${put:-no answer}
echo "PUT during the crowd: $put"
sleep "$hold"

finish_client crowd "$crowd_pid" || fail "the crowd's clients failed"
feed_ok=yes
finish_client feed "$feed_pid" || feed_ok=no
peak=$(awk '/^VmHWM:/ {print int($2 / 1024) " MiB"}' "/proc/$pid/status" 2>/dev/null) || true
echo "fenwarp's peak resident size: ${peak:-unknown (gone)}"

state=$(pm inspect --format '{{.State.Status}} {{.State.ExitCode}} {{.State.OOMKilled}}' fenwarp)
[ "$state" = "running 0 false" ] ||
  fail "the container did not stay up: status, exit code, OOM-killed: $state"
[ "$put" = 200 ] || fail "the PUT made during the crowd got $put, wanted 200"
[ "$feed_ok" = yes ] || fail "the feed held throughout did not get every frame on time"

pm stop -t 30 fenwarp >/dev/null || fail "podman stop"
check_clean_stop fenwarp
echo "stayed up under --memory $memory with $clients clients x $fill bytes of unfinished heads"
