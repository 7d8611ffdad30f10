#!/usr/bin/env python3
"""Opens feeds through a balancer, checks how they spread over the instances, stops one
instance and checks that its feeds end while the others go on.

usage: feeds.py --url WS_URL --feeds N --instance NS [--instance NS ...] --stop I --stop-pid PID
                [--haproxy STATS_SOCKET]

Instance I (counted from 1, in the order of --instance) runs as PID. The feeds each instance
holds are counted from the connections established in its network namespace whose client ports
are the feeds' own (a kernel balancer keeps them), or, behind HAProxy, from its stats: the
current sessions of the servers fenwarp1, fenwarp2, ... in that order."""
import argparse
import asyncio
import os
import signal
import subprocess
import sys

import websockets

import haproxy_stats

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import expected  # noqa: E402  (the end-to-end tests' expected values)

PAGE_A = expected.PAGE_A.decode()


def held_here(namespace, ports):
    """How many of the client ports are those of connections established to port 8080 in a
    namespace."""
    out = subprocess.run(["ip", "netns", "exec", namespace, "ss", "-Htn", "state", "established",
                          "( sport = :8080 )"], check=True, capture_output=True, text=True,
                         timeout=10).stdout
    peers = {int(line.split()[-1].rsplit(":", 1)[1]) for line in out.splitlines() if line.strip()}
    return len(peers & ports)


def held_by_servers(stats_socket, count):
    """The current sessions of HAProxy's servers fenwarp1 ... fenwarpN."""
    rows = haproxy_stats.servers(stats_socket)
    return [int(rows[f"fenwarp{i}"]["scur"]) for i in range(1, count + 1)]


async def frame(ws, seconds):
    message = await asyncio.wait_for(ws.recv(), seconds)
    assert message == PAGE_A, f"unexpected frame {message!r}"


async def outcome(ws, seconds):
    """Reads for a while: "ended" if the connection ends, else the number of frames read."""
    frames = 0

    async def read():
        nonlocal frames
        while True:
            message = await ws.recv()
            assert message == PAGE_A, f"unexpected frame {message!r}"
            frames += 1

    try:
        await asyncio.wait_for(read(), seconds)
    except websockets.ConnectionClosed:
        return "ended"
    except TimeoutError:
        pass
    return frames


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--url", required=True)
    p.add_argument("--feeds", type=int, required=True)
    p.add_argument("--instance", action="append", required=True)
    p.add_argument("--stop", type=int, required=True)
    p.add_argument("--stop-pid", type=int, required=True)
    p.add_argument("--haproxy")
    a = p.parse_args()

    # One after the other, so that a balancer counting connections sees each one placed.
    feeds = []
    for _ in range(a.feeds):
        feeds.append(await websockets.connect(a.url, open_timeout=10, close_timeout=0.5,
                                              extra_headers={"Cookie": "uuid=feeds"}))
    await asyncio.gather(*(frame(ws, 5) for ws in feeds))

    if a.haproxy:
        counts = held_by_servers(a.haproxy, len(a.instance))
    else:
        ports = {ws.transport.get_extra_info("sockname")[1] for ws in feeds}
        counts = [held_here(ns, ports) for ns in a.instance]
    assert sum(counts) == a.feeds, f"{sum(counts)} of {a.feeds} feeds found on the instances"
    assert max(counts) - min(counts) <= 1, f"feeds spread unevenly: {counts}"
    print(f"{a.feeds} feeds, per instance {counts}")

    # A feed that goes on sends a frame a second: four seconds show it alive.
    os.kill(a.stop_pid, signal.SIGINT)
    outcomes = await asyncio.gather(*(outcome(ws, 4) for ws in feeds))
    ended = outcomes.count("ended")
    assert ended == counts[a.stop - 1], f"{ended} feeds ended, wanted {counts[a.stop - 1]}"
    assert 0 not in outcomes, "a feed of a running instance sent nothing for 4 s"
    print(f"instance {a.stop} stopped: its {ended} feeds ended, {a.feeds - ended} went on")
    for ws in feeds:
        ws.transport.abort()


asyncio.run(main())
