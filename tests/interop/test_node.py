"""Node's clients against the server: fetch and node:http over every route on one kept-alive
connection each, and the feed through the ws package and Node's global WebSocket."""

import base64
import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# The end-to-end tests' harness and expected values.
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import harness  # noqa: E402
from expected import COOKIE, PAGE_B_EVENT_A, ROUTES  # noqa: E402

FEED = "/ws/page/b/event/a"
MESSAGES = 2
SCRIPT = os.path.join(HERE, "node_clients.mjs")


def node():
    path = os.environ.get("FENWARP_NODE") or shutil.which("node") or shutil.which("nodejs")
    if not path:
        raise AssertionError("no Node.js found: install it (scripts/setup) or set FENWARP_NODE")
    if not os.path.isdir(os.path.join(HERE, "node_modules", "ws")):
        raise AssertionError("tests/interop/node_modules lacks ws: run scripts/setup")
    return path


def global_websocket_flags(exe):
    """The flags under which this Node has a global WebSocket, or None."""
    for flags in ([], ["--experimental-websocket"]):
        probe = subprocess.run(
            [exe] + flags + ["-e", "process.exit(typeof WebSocket === 'function' ? 0 : 1)"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=harness.TIMEOUT)
        if probe.returncode == 0:
            return flags
    return None


class NodeClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        exe = node()
        flags = global_websocket_flags(exe)
        cls.has_global_websocket = flags is not None
        with harness.Server() as server:
            job = {"port": server.port, "cookie": COOKIE,
                   "feed": {"path": FEED, "count": MESSAGES},
                   "routes": [[m, t, c, base64.b64encode(b).decode()] for m, t, c, b, *_ in ROUTES]}
            run = subprocess.run([exe] + (flags or []) + [SCRIPT], input=json.dumps(job).encode(),
                                 capture_output=True, timeout=MESSAGES + 3 * harness.TIMEOUT)
            log = server.stderr()
        if run.returncode != 0:
            raise AssertionError("node exited with %d:\n%s\nserver log:\n%s"
                                 % (run.returncode, run.stderr.decode(), log))
        cls.seen = json.loads(run.stdout)

    def check_routes(self, seen, routes):
        self.assertEqual(len(seen["replies"]), len(routes))
        self.assertEqual(seen["connections"], [0] * len(routes), "one connection for all")
        for route, reply in zip(routes, seen["replies"]):
            method, target, cookie, _, status, body, location = route
            with self.subTest(method=method, target=target, cookie=cookie):
                self.assertEqual(reply["status"], status)
                self.assertEqual(base64.b64decode(reply["body"]), body)
                self.assertEqual(reply["location"], location)

    def test_fetch_reuses_one_connection_over_every_route(self):
        self.check_routes(self.seen["fetch"], ROUTES)

    def test_node_http_reuses_one_connection_over_every_route(self):
        routes = ROUTES + [("OPTIONS", "*", None, b"", 200, b"", None)]
        self.check_routes(self.seen["http"], routes)
        self.assertEqual([r["reused"] for r in self.seen["http"]["replies"]],
                         [False] + [True] * (len(routes) - 1))

    def check_feed(self, seen):
        self.assertEqual(seen["protocol"], "")
        self.assertEqual(seen["extensions"], "")   # no permessage-deflate, though offered
        self.assertEqual([(m["text"], base64.b64decode(m["data"])) for m in seen["messages"]],
                         [(True, PAGE_B_EVENT_A)] * MESSAGES)

    def test_ws_package_gets_the_feed(self):
        self.check_feed(self.seen["ws"])

    def test_global_websocket_gets_the_feed(self):
        if not self.has_global_websocket:
            self.skipTest("this Node has no global WebSocket")
        self.check_feed(self.seen["globalWebSocket"])

    def test_asking_for_a_subprotocol_fails_the_handshake(self):
        self.assertEqual(self.seen["wsWithProtocol"], {"error": "Server sent no subprotocol"})


if __name__ == "__main__":
    unittest.main()
