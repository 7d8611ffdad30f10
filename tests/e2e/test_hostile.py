"""Broken and hostile clients: smuggling shapes, bad bytes in the head, odd targets, foreign
protocols, cut-off and reset connections, WebSocket clients that misbehave, slow heads and
connection storms. After each case the server still answers a normal request, and once the
clients are gone it holds no more descriptors than before."""

import os
import resource
import select
import socket
import ssl
import threading
import time
import unittest

from expected import HEAD_LIMIT, STATIC_BODY
from harness import Closed, ServerTestCase, get, upgrade_request

# Expected outcomes besides a refusal's status (or a tuple of acceptable statuses).
STATIC = "static"  # the 500 of a non-API path, and the connection serves the next request
CLOSE = "close"    # that 500 with "Connection: close", then the connection closes

POST = b"POST / HTTP/1.1\r\nHost: x\r\n"
CHUNKED = POST + b"Transfer-Encoding: chunked\r\n\r\n"
SMUGGLED = get("/smuggled")


def head_of_size(size):
    """A GET head of exactly size bytes, made of many header lines of about 1000 bytes."""
    start, end = b"GET / HTTP/1.1\r\nHost: x\r\n", b"\r\n"
    lines, left, i = [], size - len(start) - len(end), 0
    while left > 0:
        name = b"X-Filler-%d: " % i
        n = min(1000, left)
        if left - n < 20 and left != n:
            n = left - 20  # keep room for one more whole line
        lines.append(name + b"a" * (n - len(name) - 2) + b"\r\n")
        left -= n
        i += 1
    data = start + b"".join(lines) + end
    assert len(data) == size, len(data)
    return data


ROWS = [
    # Request smuggling: framing the server cannot be sure of is refused, and what follows
    # the refused request is never answered.
    ("Content-Length beside chunked",
     POST + b"Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + SMUGGLED, 400),
    ("chunked beside Content-Length",
     POST + b"Transfer-Encoding: chunked\r\nContent-Length: 6\r\n\r\n0\r\n\r\n" + SMUGGLED, 400),
    ("chunked twice on two lines",
     POST + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", (400, 501)),
    ("chunked not the last coding", POST + b"Transfer-Encoding: chunked, gzip\r\n\r\n", (400, 501)),
    ("unknown coding", POST + b"Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n" + SMUGGLED, 501),
    ("Content-Length list of two values", POST + b"Content-Length: 3, 4\r\n\r\nabcd", 400),
    ("Content-Length with a blank inside", POST + b"Content-Length: 1 0\r\n\r\n", 400),
    ("Content-Length in hexadecimal", POST + b"Content-Length: 0x10\r\n\r\n", 400),
    ("Content-Length beyond 64 bits", POST + b"Content-Length: 99999999999999999999999\r\n\r\n", 400),
    ("Content-Length list of one value twice", POST + b"Content-Length: 3, 3\r\n\r\nabc", STATIC),
    ("Content-Length with leading zeros", POST + b"Content-Length: 0003\r\n\r\nabc", STATIC),
    ("chunk size not hexadecimal", CHUNKED + b"zz\r\nhello\r\n0\r\n\r\n" + SMUGGLED, CLOSE),
    ("chunk size negative", CHUNKED + b"-1\r\n\r\n" + SMUGGLED, CLOSE),
    ("chunk size with a sign", CHUNKED + b"+5\r\nhello\r\n0\r\n\r\n" + SMUGGLED, CLOSE),
    ("chunk size with 0x", CHUNKED + b"0x5\r\nhello\r\n0\r\n\r\n" + SMUGGLED, CLOSE),
    ("chunk size beyond 64 bits",
     CHUNKED + b"10000000000000000\r\n" + b"a" * 10 + b"\r\n0\r\n\r\n" + SMUGGLED, CLOSE),
    ("chunk size line ending in bare LF", CHUNKED + b"5\nhello\r\n0\r\n\r\n" + SMUGGLED, CLOSE),
    ("chunk longer than its size", CHUNKED + b"3\r\nhello\r\n0\r\n\r\n" + SMUGGLED, CLOSE),
    # Line endings.
    ("bare LF everywhere", b"GET / HTTP/1.1\nHost: x\n\n", 400),
    ("bare LF after the request line", b"GET / HTTP/1.1\nHost: x\r\n\r\n", 400),
    ("bare LF after a header", b"GET / HTTP/1.1\r\nHost: x\nX: y\r\n\r\n", 400),
    ("bare LF as the empty line", b"GET / HTTP/1.1\r\nHost: x\r\n\n", 400),
    ("bare CR in the request line", b"GET / HTTP/1.1\rHost: x\r\n\r\n", 400),
    ("bare CR in a header", b"GET / HTTP/1.1\r\nHost: x\rX: y\r\n\r\n", 400),
    # NUL and control bytes.
    ("NUL in the method", b"G\x00T / HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("NUL in the target", b"GET /\x00 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("NUL in the version", b"GET / HTTP/1.1\x00\r\nHost: x\r\n\r\n", 400),
    ("NUL in a header name", b"GET / HTTP/1.1\r\nHost: x\r\nX\x00Y: z\r\n\r\n", 400),
    ("NUL in a header value", b"GET / HTTP/1.1\r\nHost: x\r\nX: a\x00b\r\n\r\n", 400),
    ("ESC in a header value", b"GET / HTTP/1.1\r\nHost: x\r\nX: a\x1bb\r\n\r\n", 400),
    ("DEL in the target", b"GET /\x7f HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("control byte in the target", b"GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("tab and obs-text in a header value",
     b"GET / HTTP/1.1\r\nHost: x\r\nX: a\tb\x80\xff\r\n\r\n", STATIC),
    # Obsolete line folding.
    ("folded header with a blank", b"GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", 400),
    ("folded header with a tab", b"GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n\tb\r\n\r\n", 400),
    ("blank before the first header", b"GET / HTTP/1.1\r\n Host: x\r\n\r\n", 400),
    # Header names.
    ("blank inside a header name", b"GET / HTTP/1.1\r\nHost: x\r\nX Y: z\r\n\r\n", 400),
    ("tab before the colon", b"GET / HTTP/1.1\r\nHost: x\r\nX\t: z\r\n\r\n", 400),
    ("separator in a header name", b"GET / HTTP/1.1\r\nHost: x\r\nX(Y): z\r\n\r\n", 400),
    ("non-ASCII header name", b"GET / HTTP/1.1\r\nHost: x\r\nX\xc3\xa9: z\r\n\r\n", 400),
    ("a lone colon", b"GET / HTTP/1.1\r\nHost: x\r\n:\r\n\r\n", 400),
    # Methods.
    ("separator in the method", b"GE(T / HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("non-ASCII method", b"G\xc3\x89T / HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("empty method", b" / HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("lower-case method", b"get / HTTP/1.1\r\nHost: x\r\n\r\n", STATIC),
    ("10000-byte method", b"A" * 10000 + b" / HTTP/1.1\r\nHost: x\r\n\r\n", STATIC),
    # Versions and the request line's shape.
    ("higher minor version", b"GET / HTTP/1.2\r\nHost: x\r\n\r\n", STATIC),
    ("two-digit minor version", b"GET / HTTP/1.10\r\nHost: x\r\n\r\n", 400),
    ("lower-case protocol name", b"GET / http/1.1\r\nHost: x\r\n\r\n", 400),
    ("version without a minor", b"GET / HTTP/2\r\nHost: x\r\n\r\n", 400),
    ("HTTP/0.9", b"GET / HTTP/0.9\r\nHost: x\r\n\r\n", 505),
    ("HTTP/9.9", b"GET / HTTP/9.9\r\nHost: x\r\n\r\n", 505),
    ("two blanks after the method", b"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("blank after the version", b"GET / HTTP/1.1 \r\nHost: x\r\n\r\n", 400),
    ("tab for a blank", b"GET\t/ HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505),
    # Targets.
    ("absolute target", b"GET http://example.com/a?b HTTP/1.1\r\nHost: x\r\n\r\n", STATIC),
    ("absolute target without a path", b"GET https://example.com HTTP/1.1\r\nHost: x\r\n\r\n", STATIC),
    ("authority target of a GET", b"GET example.com:80 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("relative target", b"GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("query alone", b"GET ?a HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("dot segments", b"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", STATIC),
    ("escaped NUL in the path", b"GET /a%00b HTTP/1.1\r\nHost: x\r\n\r\n", STATIC),
    ("invalid escape in the query only", b"GET /a?%zz HTTP/1.1\r\nHost: x\r\n\r\n", STATIC),
    ("100000-byte target", b"GET /" + b"a" * 100000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", STATIC),
    # The head limit, reached with many header lines.
    ("head of exactly the limit", head_of_size(HEAD_LIMIT), STATIC),
    ("head one byte over the limit", head_of_size(HEAD_LIMIT + 1), 431),
]


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def client_hello():
    """The first bytes a TLS client sends, made in memory."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    out = ssl.MemoryBIO()
    tls = context.wrap_bio(ssl.MemoryBIO(), out, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


class Hostile(ServerTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The server's workers set up their descriptors as the first connections arrive.
        for _ in range(32):
            with cls.server.client() as c:
                c.request(get("/"))
        cls.baseline = cls.settled_descriptors()

    @classmethod
    def settled_descriptors(cls, want=None, timeout=10.0):
        """The server's descriptor count once it stops changing (or reaches want)."""
        deadline = time.monotonic() + timeout
        last = descriptors(cls.server.proc.pid)
        while time.monotonic() < deadline:
            time.sleep(0.25)
            now = descriptors(cls.server.proc.pid)
            if now == want or (want is None and now == last):
                return now
            last = now
        return last

    def setUp(self):
        super().setUp()
        # Registered first, so it runs last: after every client of the test has closed.
        self.addCleanup(self.assert_descriptors_back)

    def assert_descriptors_back(self):
        self.assertIsNone(self.server.proc.poll(), self.server.stderr()[-2000:])
        self.assertEqual(self.settled_descriptors(want=self.baseline), self.baseline)

    def assert_static(self, reply):
        self.assertEqual(reply.code, 500, reply)
        self.assertEqual(reply.body, STATIC_BODY)

    def assert_serves(self):
        """A normal request on a fresh connection gets the usual reply."""
        with self.server.client() as c:
            self.assert_static(c.request(get("/")))

    def test_table(self):
        for name, data, expected in ROWS:
            with self.subTest(name):
                c = self.connect(timeout=30)
                sender = threading.Thread(target=c.send_quietly, args=(data,))
                sender.start()
                try:
                    reply = c.read_reply()
                    if expected == STATIC:
                        self.assert_static(reply)
                        self.assertIsNone(reply.header("Connection"), reply)
                        self.assert_static(c.request(get("/next")))
                    elif expected == CLOSE:
                        self.assert_static(reply)
                        self.assertEqual(reply.header("Connection"), "close")
                        self.assertTrue(c.is_closed())
                    else:
                        codes = expected if isinstance(expected, tuple) else (expected,)
                        self.assertIn(reply.code, codes, reply)
                        self.assertTrue(c.is_closed(), "a refusal closes the connection")
                finally:
                    c.close()
                    sender.join(30)
                self.assert_serves()

    def test_tls_client_hello(self):
        # It never becomes a request head: refused, or left waiting until the client leaves.
        c = self.connect()
        c.send(client_hello())
        if select.select([c.sock], [], [], 0.5)[0]:
            self.assertEqual(c.read_reply().code, 400)
            self.assertTrue(c.is_closed())
        else:
            self.assert_serves()
            c.sock.shutdown(socket.SHUT_WR)
            self.assertTrue(c.is_closed())
        self.assert_serves()

    def test_cut_off_requests(self):
        cases = [
            ("mid-head, closed", b"GET / HTTP/1.1\r\nHost: x\r\nX-A: ", "fin", None),
            ("mid-head, reset", b"GET / HTTP/1.1\r\nHo", "rst", None),
            ("mid-line, closed", b"GET /abc", "fin", None),
            ("mid-body, closed", POST + b"Content-Length: 100\r\n\r\n0123456789", "fin", CLOSE),
            ("mid-chunk, closed", CHUNKED + b"64\r\n0123456789", "fin", CLOSE),
            ("mid-body, reset", POST + b"Content-Length: 100\r\n\r\n0123456789", "rst", None),
        ]
        for name, data, how, expected in cases:
            with self.subTest(name):
                c = self.connect()
                c.send(data)
                if how == "rst":
                    time.sleep(0.1)
                    c.reset()
                else:
                    c.sock.shutdown(socket.SHUT_WR)
                    if expected == CLOSE:
                        reply = c.read_reply()
                        self.assert_static(reply)
                        self.assertEqual(reply.header("Connection"), "close")
                    self.assertTrue(c.is_closed())
                self.assert_serves()

    def test_reset_mid_reply(self):
        c = self.server.client()
        c.send(get("/") * 5000)
        c.sock.recv(100)  # the replies have begun
        c.reset()
        self.assert_serves()
        ws = self.server.client()
        self.assertEqual(ws.request(upgrade_request()).code, 101)
        self.read_frame(ws)
        ws.reset()
        self.assert_serves()

    def read_frame(self, c):
        """The payload of one unmasked text frame with a payload under 126 bytes."""
        frame = c.read_frame()
        self.assertEqual(frame[0], 0x81)
        self.assertLess(frame[1], 126)
        return frame[2:]

    def test_websocket_clients_that_misbehave(self):
        garbage = self.connect()
        self.assertEqual(garbage.request(upgrade_request()).code, 101)
        # Never read by the server; the amount stays within what the socket buffers hold.
        garbage.send(bytes(range(256)) * 128 + b"\x88\x80\x00\x00\x00\x00")
        silent = []
        for path in ("/ws/page/a", "/ws/page/b/event/b", "/ws/other") * 4:
            c = self.connect()
            c.send(upgrade_request(path))
            silent.append(c)
        for _ in range(5):
            self.assert_serves()
            time.sleep(0.3)
        # The feed goes on after the garbage.
        self.assertIn(b'"page":"a"', self.read_frame(garbage))
        self.assert_serves()

    def test_slow_drip_beside_normal_traffic(self):
        data = get("/drip")
        replies = []

        def drip():
            with self.server.client(timeout=30) as c:
                for i in range(len(data)):
                    c.send(data[i:i + 1])
                    time.sleep(0.05)
                replies.append(c.read_reply())

        drippers = [threading.Thread(target=drip) for _ in range(4)]
        for t in drippers:
            t.start()
        try:
            while any(t.is_alive() for t in drippers):
                self.assert_serves()
                time.sleep(0.05)
        finally:
            for t in drippers:
                t.join(60)
        self.assertEqual(len(replies), len(drippers))
        for reply in replies:
            self.assert_static(reply)

    def test_connection_storm(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        count = 3000
        if soft < count + 100:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 100), hard))
            count = min(count, resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 100)
        socks = []
        try:
            for i in range(count):
                s = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
                if i % 3 == 1:
                    s.sendall(b"GET / HTTP/1.1\r\nHo")
                socks.append(s)
        finally:
            for i, s in enumerate(socks):
                if i % 2:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                s.close()
        self.assertGreater(count, 1000)
        self.assert_serves()


if __name__ == "__main__":
    unittest.main()
