"""The page event feed on the wire: the WebSocket handshake and its refusals, the frames of
the payload table once a second, a client that pings, goes away or outlives the server."""

import asyncio
import base64
import hashlib
import os
import re
import select
import time
import unittest

from expected import HELLO, PAGE_A, PAGE_A_EVENT_A, PAGE_B_EVENT_A, PAGE_B_EVENT_B, REASONS
from harness import HTTP_DATE, LOG_PREFIX, TIMEOUT, WS_KEY, Server, ServerTestCase, upgrade_request

KEY = WS_KEY                              # RFC 6455's example key ...
ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="    # ... and its accept value
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

# Request path -> the exact bytes of every frame the feed sends on it.
FRAMES = [
    ("/ws/page/a", b"\x81\x33" + PAGE_A),
    ("/ws/page/a/event/a", b"\x81\x40" + PAGE_A_EVENT_A),
    ("/ws/page/b/event/a", b"\x81\x7e\x00\xf5" + PAGE_B_EVENT_A),
    ("/ws/page/b/event/b", b"\x81\x7e\x00\xf5" + PAGE_B_EVENT_B),
    ("/ws/page/%61", b"\x81\x33" + PAGE_A),   # the decoded path chooses
    ("/ws", b"\x81\x0b" + HELLO),
    ("/ws/", b"\x81\x0b" + HELLO),
    ("/ws/page/a/", b"\x81\x0b" + HELLO),
    ("/ws/page/b", b"\x81\x0b" + HELLO),
    ("/ws/page/a/event/b", b"\x81\x0b" + HELLO),
    ("/ws/page/A", b"\x81\x0b" + HELLO),
    ("/ws/page/a?x=1", b"\x81\x33" + PAGE_A),
]
FRAME_OF = dict(FRAMES)


def accept_of(key):
    return base64.b64encode(hashlib.sha1(key + GUID).digest()).decode()


def masked(opcode, payload):
    """A client frame: FIN, the opcode, masked as clients must mask."""
    mask = os.urandom(4)
    return (bytes([0x80 | opcode, 0x80 | len(payload)]) + mask +
            bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def drain(c, timeout=TIMEOUT):
    """Everything the server sends until it closes the connection."""
    data, deadline = c.buf, time.monotonic() + timeout
    c.buf = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("connection still open; got %r" % data[-200:])
        r, _, _ = select.select([c.sock], [], [], left)
        if r:
            try:
                chunk = c.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return data
            data += chunk


class FeedTestCase(ServerTestCase):

    def host(self):
        return b"127.0.0.1:%d" % self.server.port

    def assert_upgraded(self, reply, key=KEY):
        self.assertEqual(reply.status_line, "HTTP/1.1 101 Switching Protocols", reply)
        self.assertEqual(sorted(n.lower() for n in reply.names()),
                         ["connection", "date", "sec-websocket-accept", "upgrade"], reply)
        self.assertEqual(reply.header("Upgrade"), "websocket")
        self.assertEqual(reply.header("Connection"), "Upgrade")
        self.assertEqual(reply.header("Sec-WebSocket-Accept"), accept_of(key))
        self.assertRegex(reply.header("Date"), HTTP_DATE)

    def open_feed(self, target="/ws/page/a", **kw):
        c = self.connect()
        reply = c.request(upgrade_request(target, host=kw.pop("host", self.host()), **kw))
        self.assert_upgraded(reply, key=kw.get("keys", (KEY,))[0])
        return c


class Handshake(FeedTestCase):

    def test_rfc_example_key(self):
        self.assertEqual(accept_of(KEY), ACCEPT)
        c = self.connect()
        # Offered extensions and subprotocols are not taken up.
        reply = c.request(upgrade_request(host=self.host(), extra=(
            b"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",
            b"Sec-WebSocket-Protocol: chat, superchat")))
        self.assert_upgraded(reply)
        self.assertEqual(reply.header("Sec-Websocket-Accept"), ACCEPT)
        self.assertEqual(c.read_frame(), FRAME_OF["/ws/page/a"])

    def test_requests_that_pass(self):
        host = self.host()
        nbsp_key = KEY + b"\xc2\xa0"        # U+00A0 is white space to Unicode
        cases = [
            dict(connection=(b"keep-alive, Upgrade",)),
            dict(connection=(b"upgrade",)),
            dict(connection=(b"keep-alive", b"x ,\tUPGRADE")),
            dict(upgrade=(b"WebSocket",)),
            dict(upgrade=(b"h2c, websocket",)),
            dict(upgrade=(b"h2c", b"websocket")),
            dict(ws_version=(b"13", b"8")),
            dict(keys=(b"AAAAAAAAAAAAAAAAAAAAAA==",)),
            dict(keys=(b"AAAAAAAAAAAAAAAAAAAAAB==",)),   # unused bits set
            dict(keys=(nbsp_key,)),
            dict(origin=b""),
            dict(origin=b"http://" + host),
            dict(origin=b"https://" + host + b"/some/page?q=1#f"),
            dict(origin=b"http://user:pw@" + host),
            dict(host=b"LocalHost:5", origin=b"http://localhost:5"),
            dict(host=b"h", origin=b"ws://H"),
            dict(target="http://h/ws/page/a", host=b"x", origin=b"http://h"),
            dict(cookie=b"uuid=other"),
        ]
        for case in cases:
            with self.subTest(**{k: v for k, v in case.items()}):
                kw = dict(case)
                target = kw.pop("target", "/ws/page/a")
                kw.setdefault("host", host)
                c = self.connect()
                reply = c.request(upgrade_request(target, **kw))
                self.assert_upgraded(reply, key=kw.get("keys", (KEY,))[0])
                c.close()

    def test_frames_of_each_path(self):
        # All feeds run at once; each sends its frame a second after its upgrade.
        feeds = [(path, frame, self.open_feed(path)) for path, frame in FRAMES]
        for path, frame, c in feeds:
            with self.subTest(path=path):
                self.assertEqual(c.read_frame(), frame)
        for path, frame, c in feeds:
            with self.subTest(path=path):
                self.assertEqual(c.read_frame(), frame)

    def test_one_frame_a_second(self):
        c = self.open_feed("/ws/page/a/event/a")
        upgraded = time.monotonic()
        self.assertEqual(c.buf, b"")
        arrivals = []
        for _ in range(3):
            self.assertEqual(c.read_frame(), FRAME_OF["/ws/page/a/event/a"])
            arrivals.append(time.monotonic() - upgraded)
        self.assertGreaterEqual(arrivals[0], 0.8, arrivals)
        self.assertLessEqual(arrivals[0], 3.0, arrivals)
        for k, t in enumerate(arrivals, 1):
            self.assertGreaterEqual(t, 0.8 * k, arrivals)   # never faster than one a second
        self.assertGreaterEqual(arrivals[2], 2.5, arrivals)
        self.assertLessEqual(arrivals[2], 6.0, arrivals)

    def test_ping_and_close_from_client_are_not_read(self):
        c = self.open_feed("/ws/page/b/event/b")
        c.send(masked(0x9, b"are you there"))
        self.assertEqual(c.read_frame(), FRAME_OF["/ws/page/b/event/b"])   # not a pong
        c.send(masked(0x8, b"\x03\xe8bye"))
        c.send(masked(0x1, b"hi"))
        for _ in range(2):
            self.assertEqual(c.read_frame(), FRAME_OF["/ws/page/b/event/b"])

    def test_third_party_client(self):
        import websockets  # Debian's python3-websockets

        async def talk():
            async with websockets.connect(
                    "ws://127.0.0.1:%d/ws/page/b/event/a" % self.server.port,
                    extra_headers={"Cookie": "uuid=abc"}, ping_interval=None,
                    open_timeout=TIMEOUT, close_timeout=1) as ws:
                got = [await asyncio.wait_for(ws.recv(), TIMEOUT) for _ in range(2)]
                return got, ws.response_headers

        got, headers = asyncio.run(asyncio.wait_for(talk(), 3 * TIMEOUT))
        self.assertEqual(got, [PAGE_B_EVENT_A.decode()] * 2)
        self.assertIsNone(headers.get("Sec-WebSocket-Extensions"))
        self.assertIsNone(headers.get("Sec-WebSocket-Protocol"))


UPGRADE_HEADERS = {"connection": "Upgrade", "upgrade": "websocket"}
VERSION_HEADER = {"sec-websocket-version": "13"}
P = b"WebSocket protocol violation: "

# The refusal table: (request overrides, status, headers added, message). A message ending
# in ": " is a prefix: what follows is the URL parser's own text.
REFUSALS = [
    (dict(version=b"HTTP/1.0"), 426, {},
     P + b'handshake request must be at least HTTP/1.1: "HTTP/1.0"'),
    (dict(connection=()), 426, UPGRADE_HEADERS,
     P + b'Connection header "" does not contain Upgrade'),
    (dict(connection=(), upgrade=(), ws_version=(), keys=()), 426, UPGRADE_HEADERS,
     P + b'Connection header "" does not contain Upgrade'),       # a plain GET
    (dict(connection=(b"",)), 426, UPGRADE_HEADERS,
     P + b'Connection header "" does not contain Upgrade'),
    (dict(connection=(b"keep-alive",)), 426, UPGRADE_HEADERS,
     P + b'Connection header "keep-alive" does not contain Upgrade'),
    (dict(connection=(b"Upgraded, keep-alive", b"x")), 426, UPGRADE_HEADERS,
     P + b'Connection header "Upgraded, keep-alive" does not contain Upgrade'),
    (dict(upgrade=()), 426, UPGRADE_HEADERS,
     P + b'Upgrade header "" does not contain websocket'),
    (dict(upgrade=(b"h2c",)), 426, UPGRADE_HEADERS,
     P + b'Upgrade header "h2c" does not contain websocket'),
    (dict(upgrade=(b"websocket2, h2c", b"web socket")), 426, UPGRADE_HEADERS,
     P + b'Upgrade header "websocket2, h2c" does not contain websocket'),
    (dict(upgrade=(b'"a\\b" \xff \xc3\xa9 \x7e',)), 426, UPGRADE_HEADERS,
     P + b'Upgrade header "\\"a\\\\b\\" \\xff \xc3\xa9 ~" does not contain websocket'),
    (dict(method=b"POST"), 405, {}, P + b'handshake request method is not GET but "POST"'),
    (dict(method=b"get"), 405, {}, P + b'handshake request method is not GET but "get"'),
    (dict(method=b"PUT"), 405, {}, P + b'handshake request method is not GET but "PUT"'),
    (dict(ws_version=(b"8",)), 400, VERSION_HEADER,
     b'unsupported WebSocket protocol version (only 13 is supported): "8"'),
    (dict(ws_version=()), 400, VERSION_HEADER,
     b'unsupported WebSocket protocol version (only 13 is supported): ""'),
    (dict(ws_version=(b"8", b"13")), 400, VERSION_HEADER,
     b'unsupported WebSocket protocol version (only 13 is supported): "8"'),
    (dict(ws_version=(b"13, 8",)), 400, VERSION_HEADER,
     b'unsupported WebSocket protocol version (only 13 is supported): "13, 8"'),
    (dict(keys=()), 400, {}, P + b"missing Sec-WebSocket-Key"),
    (dict(keys=(KEY, KEY)), 400, {}, P + b"multiple Sec-WebSocket-Key headers"),
    (dict(keys=(KEY, b"")), 400, {}, P + b"multiple Sec-WebSocket-Key headers"),
] + [
    (dict(keys=(key,)), 400, {},
     P + b'invalid Sec-WebSocket-Key "' + key + b'", must be a 16 byte base64 encoded string')
    for key in [b"", b"abc", b"AAAAAAAAAAAAAAAAAAAA",           # 15 bytes
                base64.b64encode(bytes(17)),                     # 17 bytes
                b"dGhlIHNhbXBsZSBub25jZQ",                       # no padding
                base64.urlsafe_b64encode(b"\xfb\xff" * 8),       # the URL alphabet
                b"dGhlIHNhbXBs ZSBub25jZQ=="]
] + [
    (dict(origin=b"http://[::1"), 403, {}, b'failed to parse Origin header "http://[::1": '),
    (dict(origin=b"http://other:1"), 403, {},
     b'request Origin "other:1" is not authorized for Host "{host}"'),
    (dict(origin=b"http://127.0.0.2:{port}"), 403, {},
     b'request Origin "127.0.0.2:{port}" is not authorized for Host "{host}"'),
    (dict(host=b"h", origin=b"http://h:80"), 403, {},
     b'request Origin "h:80" is not authorized for Host "h"'),
    (dict(host=b"h:80", origin=b"http://h"), 403, {},
     b'request Origin "h" is not authorized for Host "h:80"'),
    (dict(target="http://h/ws/page/a", host=b"x", origin=b"http://x"), 403, {},
     b'request Origin "x" is not authorized for Host "h"'),
    (dict(origin=b"null"), 403, {}, b'request Origin "null" is not a valid URL with a host'),
    (dict(origin=b"file:///etc/x"), 403, {},
     b'request Origin "file:///etc/x" is not a valid URL with a host'),
    (dict(origin=b"/just/a/path"), 403, {},
     b'request Origin "/just/a/path" is not a valid URL with a host'),
]

# The handshake's checks in the order the server makes them, each with a defect of the
# request that fails it and the status of that refusal. A request with the defects of one
# check and of every later one is refused by that check.
CHECK_DEFECTS = [
    ("protocol version", dict(version=b"HTTP/1.0"), 426),
    ("Connection token", dict(connection=()), 426),
    ("Upgrade token", dict(upgrade=()), 426),
    ("method", dict(method=b"POST"), 405),
    ("Sec-WebSocket-Version", dict(ws_version=(b"8",)), 400),
    ("a Sec-WebSocket-Key", dict(keys=()), 400),
    ("one Sec-WebSocket-Key", dict(keys=(KEY, KEY)), 400),
    ("Sec-WebSocket-Key form", dict(keys=(b"abc",)), 400),
    ("Origin parses", dict(origin=b"http://[::1"), 403),
    ("Origin has a host", dict(origin=b"null"), 403),
    ("Origin host is the request's", dict(origin=b"http://other:1"), 403),
]

PREFIX = b"failed to accept WebSocket connection: "


class Refusals(FeedTestCase):
    """On a server of their own, where no feed runs: every log line there is theirs."""

    def refuse(self, overrides):
        kw = dict(overrides)
        target = kw.pop("target", "/ws/page/a")
        kw.setdefault("host", self.host())
        start = self.server.fence()
        reply = self.connect().request(upgrade_request(target, **kw))
        return reply, self.server.logged_since(start)

    def assert_refused(self, reply, lines, status, headers, message):
        self.assertEqual(reply.status_line, "HTTP/1.1 %d %s" % (status, REASONS[status]), reply)
        expected = dict(headers, **{"content-type": "text/plain; charset=utf-8",
                                    "x-content-type-options": "nosniff"})
        self.assertEqual(sorted(n.lower() for n in reply.names()),
                         sorted(list(expected) + ["content-length", "date"]), reply)
        for name, value in expected.items():
            self.assertEqual(reply.header(name), value)
        self.assertRegex(reply.header("Date"), HTTP_DATE)
        # The upgrade's message, then the handler's error appended by the error report.
        first, _, rest = reply.body.partition(b"\n")
        if message.endswith(b": "):
            self.assertTrue(first.startswith(message) and len(first) > len(message), reply)
            message = first
        self.assertEqual(reply.body, message + b"\n" + PREFIX + message + b"\n")
        self.assertEqual(reply.header("Content-Length"), str(len(reply.body)))
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], "^" + LOG_PREFIX + re.escape(
            "/ws/page/a // " + (PREFIX + message).decode()) + r"\Z")
        self.assertRegex(lines[1], "^" + LOG_PREFIX + "http: ")

    def test_refusal_table(self):
        fill = {b"{host}": self.host(), b"{port}": str(self.server.port).encode()}
        for overrides, status, headers, message in REFUSALS:
            for k, v in fill.items():
                overrides = {n: (o.replace(k, v) if isinstance(o, bytes) else o)
                             for n, o in overrides.items()}
                message = message.replace(k, v)
            with self.subTest(overrides=overrides):
                self.assert_refused(*self.refuse(overrides), status, headers, message)

    def test_checks_run_in_order(self):
        for k, (check, defect, status) in enumerate(CHECK_DEFECTS):
            combined = {}
            for _, later, _ in reversed(CHECK_DEFECTS[k:]):
                combined.update(later)    # the check's own defect wins where two collide
            with self.subTest(check=check, request=combined):
                reply, lines = self.refuse(combined)
                self.assertEqual(reply.code, status, reply)
                own = next(m for o, s, h, m in REFUSALS if o == defect)
                own = own.replace(b"{host}", self.host())
                self.assertTrue(reply.body.startswith(own), reply)


class ClientGone(FeedTestCase):
    """A client that goes away ends its feed at the next send, with the send's error."""

    def check_gone(self, leave):
        path = "/ws/page/b/event/a"
        c = self.open_feed(path)
        self.assertEqual(c.read_frame(), FRAME_OF[path])
        start = self.server.fence()
        leave(c)
        self.server.wait_line("^" + LOG_PREFIX + re.escape(
            path + " // failed to write msg: failed to write frame: failed to flush: ") + r".+\Z",
            since=start, timeout=TIMEOUT)
        # Each line is a write of its own: wait for the last one.
        self.server.wait_line("^" + LOG_PREFIX + r"http: \d+ body bytes not sent",
                              since=start, timeout=TIMEOUT)
        lines = [re.sub("^" + LOG_PREFIX, "", line) for line in self.server.logged_since(start)]
        # The error reply the hand-over drops: its status, and its body of the message and a
        # newline.
        error = lines[0][len(path + " // "):]
        self.assertEqual(lines[1:], [
            "http: status 500 not sent: the connection was handed over",
            "http: %d body bytes not sent: the connection was handed over" % (len(error) + 1),
        ])

    def test_client_closes(self):
        self.check_gone(lambda c: c.close())

    def test_client_resets(self):
        self.check_gone(lambda c: c.reset())


class Stop(unittest.TestCase):

    def test_sigint_with_feeds_running(self):
        server = Server()
        server.start()
        self.addCleanup(server.stop)
        feeds = []
        for path in ("/ws", "/ws/page/a", "/ws/page/b/event/b"):
            c = server.client()
            self.addCleanup(c.close)
            c.send(upgrade_request(path, host=b"127.0.0.1:%d" % server.port))
            self.assertEqual(c.read_reply().code, 101)
            self.assertEqual(c.read_frame(), FRAME_OF[path])
            feeds.append((path, c))
        sent = time.monotonic()
        server.send_signal()
        self.assertEqual(server.wait(timeout=5), 0, server.stderr())
        self.assertLess(time.monotonic() - sent, 3.0)
        self.assertRegex(server.lines()[-1], "^" + LOG_PREFIX + r"shut down\Z")
        for path, c in feeds:
            with self.subTest(path=path):
                # Whole text frames, perhaps one more, then the end: no close frame.
                rest = drain(c)
                frame = FRAME_OF[path]
                self.assertEqual(rest, frame * (len(rest) // len(frame)))


if __name__ == "__main__":
    unittest.main()
