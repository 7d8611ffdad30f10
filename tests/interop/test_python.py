"""Python's clients against the server: http.client over every route on one connection, and
the feed through python3-websockets, with and without its keepalive pings."""

import asyncio
import http.client
import os
import sys
import unittest

import websockets  # Debian's python3-websockets

# The end-to-end tests' harness and expected values.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import harness  # noqa: E402
from expected import COOKIE, PAGE_A_EVENT_A, ROUTES  # noqa: E402

TIMEOUT = harness.TIMEOUT


class PythonClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server()
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()
        cls.url = "ws://127.0.0.1:%d/ws/page/a/event/a" % cls.server.port

    def test_http_client_uses_one_connection_for_every_route(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=TIMEOUT)
        self.addCleanup(conn.close)
        sockets = []
        for method, target, cookie, body, status, reply_body, location in ROUTES + [
                ("OPTIONS", "*", None, b"", 200, b"", None)]:
            with self.subTest(method=method, target=target, cookie=cookie):
                conn.request(method, target, body=body or None,
                             headers={"Cookie": cookie} if cookie else {})
                reply = conn.getresponse()
                self.assertEqual((reply.status, reply.read(), reply.getheader("Location")),
                                 (status, reply_body, location))
                self.assertFalse(reply.will_close)
                sockets.append(conn.sock)
        self.assertEqual(len(set(map(id, sockets))), 1, "one connection for all")

    def feed(self, count, **settings):
        """count messages of the feed through a client made with the given settings."""
        async def talk():
            async with websockets.connect(self.url, extra_headers={"Cookie": COOKIE},
                                          open_timeout=TIMEOUT, **settings) as ws:
                got = [await asyncio.wait_for(ws.recv(), TIMEOUT) for _ in range(count)]
                return ws, got, ws.response_headers
        return asyncio.run(asyncio.wait_for(talk(), (count + 2) * TIMEOUT))

    def test_websockets_without_pings_gets_the_feed(self):
        ws, got, headers = self.feed(3, ping_interval=None, close_timeout=1)
        self.assertEqual(got, [PAGE_A_EVENT_A.decode()] * 3)
        self.assertIsNone(headers.get("Sec-WebSocket-Extensions"))
        # The feed answers no close frame: the client gives up after its close timeout and
        # drops the connection without a close code.
        self.assertEqual(ws.close_code, 1006)

    def test_websockets_with_pings_drops_the_feed(self):
        # The feed never answers a ping; the default settings (20 s between pings, 20 s to
        # wait for the pong) end the connection in the same way, after about 40 s.
        with self.assertRaises(websockets.ConnectionClosedError) as closed:
            self.feed(4, ping_interval=0.2, ping_timeout=0.5, close_timeout=1)
        sent = closed.exception.sent    # the client's own close frame; none comes back
        self.assertEqual((sent.code, sent.reason), (1011, "keepalive ping timeout"))
        self.assertIsNone(closed.exception.rcvd)


if __name__ == "__main__":
    unittest.main()
