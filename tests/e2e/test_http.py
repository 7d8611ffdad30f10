"""The HTTP layer on the wire and the front router: routing, the 500 of non-API paths,
framing, keep-alive, refusals and body discard."""

import re
import threading
import time
import unittest

from expected import HEAD_LIMIT, REASONS, STATIC_BODY
from harness import HTTP_DATE, LOG_PREFIX, ServerTestCase, get

STATIC_HEADERS = {
    "Content-Type": "text/plain; charset=utf-8",
    "X-Content-Type-Options": "nosniff",
    "Content-Length": "16",
}


class HttpTestCase(ServerTestCase):

    def assert_dated(self, reply):
        dates = reply.values("Date")
        self.assertEqual(len(dates), 1, reply)
        self.assertRegex(dates[0], HTTP_DATE)

    def assert_static(self, reply, extra_names=()):
        """The 500 reply of a non-API path, header names in canonical form."""
        self.assertEqual(reply.status_line, "HTTP/1.1 500 Internal Server Error")
        self.assertEqual(sorted(reply.names()),
                         sorted(list(STATIC_HEADERS) + ["Date"] + list(extra_names)))
        for name, value in STATIC_HEADERS.items():
            self.assertEqual(reply.header(name), value)
        self.assert_dated(reply)
        self.assertEqual(reply.body, STATIC_BODY)

    def assert_not_static(self, reply):
        self.assertFalse(reply.code == 500 and reply.body == STATIC_BODY, reply)


class FrontRouter(HttpTestCase):

    def test_get_root(self):
        start = self.server.fence()
        self.assert_static(self.connect().request(get("/")))
        lines = self.server.logged_since(start)
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], "^" + LOG_PREFIX + re.escape("/ // not impl static") + r"\Z")

    def test_non_api_paths(self):
        cases = [
            ("/v1", "/v1"),
            ("/v1?x=/v1/", "/v1"),
            ("/V1/", "/V1/"),
            ("/wsx", "/wsx"),
            ("/WS", "/WS"),
            ("/wsx/", "/wsx/"),
            ("/x/ws", "/x/ws"),
            ("//v1/", "//v1/"),
            ("/%2Fws", "//ws"),
            ("/favicon.ico", "/favicon.ico"),
            ("/static/x.js", "/static/x.js"),
            ("/?q=1", "/"),
            ("/a+b", "/a+b"),
            ("/a%20b", "/a b"),
            ("/%66%61vicon.ico", "/favicon.ico"),
            ("http://example.com/", "/"),
            ("http://example.com/static/x.js?v=1", "/static/x.js"),
        ]
        for target, logged in cases:
            with self.subTest(target=target):
                start = self.server.fence()
                self.assert_static(self.connect().request(get(target, host="example.com")))
                lines = self.server.logged_since(start)
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], "^" + LOG_PREFIX + re.escape(logged + " // not impl static") + r"\Z")

    def test_api_paths_are_not_static(self):
        cases = ["/v1/", "/v1/state", "/%76%31/state", "/v1%2F", "/ws", "/ws/", "/ws/anything",
                 "/ws?x=1", "/ws%2Fpage", "http://example.com/ws", "http://example.com/v1/"]
        for target in cases:
            with self.subTest(target=target):
                start = self.server.fence()
                with self.server.client() as c:
                    self.assert_not_static(c.request(get(target, host="example.com")))
                for line in self.server.logged_since(start):
                    self.assertNotIn("not impl static", line)

    def test_every_method_gets_the_same_reply(self):
        for method in ["GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "get", "FOO"]:
            with self.subTest(method=method):
                start = self.server.fence()
                c = self.connect()
                self.assert_static(c.request(method.encode() + b" / HTTP/1.1\r\nHost: x\r\n\r\n"))
                self.server.wait_log("/ // not impl static", since=start)

    def test_head_has_the_get_headers_and_no_body(self):
        c = self.connect()
        start = self.server.fence()
        c.send(b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n" + get("/after-head"))
        head = c.read_reply(head=True)
        self.assertEqual(head.status_line, "HTTP/1.1 500 Internal Server Error")
        self.assertEqual(sorted(head.names()), sorted(list(STATIC_HEADERS) + ["Date"]))
        for name, value in STATIC_HEADERS.items():
            self.assertEqual(head.header(name), value)
        self.assert_static(c.read_reply())
        self.server.wait_log("/ // not impl static", since=start)

    def test_options_star(self):
        c = self.connect()
        start = self.server.fence()
        c.send(b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" + get("/after-options"))
        reply = c.read_reply()
        self.assertEqual(reply.status_line, "HTTP/1.1 200 OK")
        self.assertEqual(reply.header("Content-Length"), "0")
        self.assert_dated(reply)
        self.assertEqual(reply.body, b"")
        self.assert_static(c.read_reply())
        lines = self.server.logged_since(start)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].endswith(" /after-options // not impl static"), lines)

    def test_control_bytes_of_the_path_stay_on_one_log_line(self):
        for escape, byte in [("%0A", "\n"), ("%0D", "\r"), ("%0D%0A", "\r\n"), ("%00", "\0"),
                             ("%09", "\t"), ("%1B", "\x1b"), ("%7F", "\x7f")]:
            with self.subTest(escape=escape):
                start = self.server.fence()
                self.assert_static(self.connect().request(get("/a" + escape + "b")))
                lines = self.server.logged_since(start)
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], "^" + LOG_PREFIX + r"/a.+b // not impl static\Z")
                for ch in byte:
                    self.assertNotIn(ch, lines[0])


class Connections(HttpTestCase):

    def test_two_requests_on_one_connection(self):
        c = self.connect()
        self.assert_static(c.request(get("/one")))
        self.assert_static(c.request(get("/two")))
        self.assertTrue(c.is_open())

    def test_pipelined_requests_answered_in_order(self):
        c = self.connect()
        c.send(get("/") + b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n" + b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assert_static(c.read_reply())
        head = c.read_reply(head=True)
        self.assertEqual(head.code, 500)
        self.assertEqual(head.header("Content-Length"), "16")
        last = c.read_reply()
        self.assertEqual(last.status_line, "HTTP/1.1 200 OK")
        self.assertEqual(last.header("Content-Length"), "0")
        self.assertTrue(c.is_open())

    def test_more_pipelined_requests_than_one_read_takes(self):
        # Heads of varying lengths, so that reads end inside a head too; then, after a pause, one
        # more request: the connection went back to its idle wait with nothing left unread.
        paths = [b"/" + b"p" * (i % 37) for i in range(3000)]
        c = self.connect()
        c.send(b"".join(get(p.decode()) for p in paths))
        for _ in paths:
            self.assert_static(c.read_reply())
        time.sleep(0.2)
        self.assert_static(c.request(get("/after")))
        self.assertTrue(c.is_open())

    def test_pipelined_requests_ending_where_a_read_may_end(self):
        # Whole requests that fill a power of two of bytes exactly, and one more behind them: a
        # read that takes exactly the first ones must not leave the last unanswered.
        for size in (4096, 8192, 16384, 32768, 65536):
            with self.subTest(size=size):
                requests = []
                while sum(map(len, requests)) < size:
                    left = size - sum(map(len, requests))
                    request = get("/" + "p" * 40)
                    if left - len(request) < len(get("/")):
                        request = get("/" + "p" * (left - len(get("/"))))
                    requests.append(request)
                self.assertEqual(sum(map(len, requests)), size)
                c = self.connect()
                c.send(b"".join(requests) + get("/last"))
                for _ in range(len(requests) + 1):
                    self.assert_static(c.read_reply())

    def test_http10_closes_after_the_reply(self):
        c = self.connect()
        reply = c.request(b"GET / HTTP/1.0\r\n\r\n")
        self.assertEqual(reply.code, 500)
        self.assertEqual(reply.body, STATIC_BODY)
        self.assert_dated(reply)
        self.assertTrue(c.is_closed())

    def test_http10_keep_alive(self):
        c = self.connect()
        for _ in range(2):
            reply = c.request(b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            self.assert_static(reply, extra_names=["Connection"])
            self.assertEqual(reply.header("Connection"), "keep-alive")
        self.assertTrue(c.is_open())

    def test_connection_close(self):
        c = self.connect()
        reply = c.request(get("/", extra=b"Connection: close\r\n"))
        self.assert_static(reply, extra_names=["Connection"])
        self.assertEqual(reply.header("Connection"), "close")
        self.assertTrue(c.is_closed())

    def test_unread_body_is_discarded(self):
        for size, kept in [(1000, True), (200000, True), (300000, False)]:
            with self.subTest(size=size):
                c = self.connect()
                data = (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size
                        + b"G" * size + get("/after-body"))
                # The server may close before reading all of it; send on the side.
                sender = threading.Thread(target=c.send_quietly, args=(data,))
                sender.start()
                try:
                    reply = c.read_reply()
                    if kept:
                        self.assert_static(reply)
                        self.assert_static(c.read_reply())
                    else:
                        self.assert_static(reply, extra_names=["Connection"])
                        self.assertEqual(reply.header("Connection"), "close")
                        self.assertTrue(c.is_closed())
                finally:
                    c.close()
                    sender.join(30)

    def test_unread_chunked_body_is_discarded(self):
        c = self.connect()
        c.send(b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"5\r\nhello\r\n10;ext=1\r\nGET / HTTP/1.1\r\n\r\n0\r\nX-Trailer: 1\r\n\r\n"
               + get("/after-chunked"))
        self.assert_static(c.read_reply())
        self.assert_static(c.read_reply())
        self.assertTrue(c.is_open())

    def test_discard_bound_counts_body_bytes_not_chunk_framing(self):
        # Under 256 KiB of body in small chunks: the size lines and CRLFs push the bytes on
        # the wire past 256 KiB, yet the body is within the bound and the connection stays.
        for size, chunk in [(50000, 1), (200000, 16)]:
            with self.subTest(size=size, chunk=chunk):
                c = self.connect()
                body = (b"%x\r\n" % chunk + b"x" * chunk + b"\r\n") * (size // chunk)
                c.send(b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       + body + b"0\r\n\r\n" + get("/after-chunked"))
                self.assert_static(c.read_reply())
                self.assert_static(c.read_reply())
                c.close()

    def test_client_gone_mid_reply_does_not_disturb_others(self):
        many = get("/") * 2000
        for how in ("reset", "close"):
            with self.subTest(how=how):
                c = self.server.client()
                c.send(many)
                if how == "reset":
                    c.reset()
                else:
                    c.close()
                with self.server.client() as other:
                    self.assert_static(other.request(get("/")))
        self.assertIsNone(self.server.wait(timeout=0.5))


class Refusals(HttpTestCase):

    def test_malformed_requests_are_refused_and_closed(self):
        head = b"GET / HTTP/1.1\r\nHost: x\r\n"
        post = b"POST / HTTP/1.1\r\nHost: x\r\n"
        cases = [
            ("garbage request line", b"garbage\r\n\r\n", 400),
            ("request line without version", b"GET /\r\nHost: x\r\n\r\n", 400),
            ("invalid percent escape", get("/%zz"), 400),
            ("truncated percent escape", get("/a%4"), 400),
            ("HTTP/1.1 without Host", b"GET / HTTP/1.1\r\n\r\n", 400),
            ("two Host headers", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
            ("HTTP/2.0", b"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505),
            ("HTTP/3.0", b"GET / HTTP/3.0\r\nHost: x\r\n\r\n", 505),
            ("Transfer-Encoding gzip", post + b"Transfer-Encoding: gzip\r\n\r\n", 501),
            ("Content-Length and chunked",
             post + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            ("empty Content-Length", post + b"Content-Length: \r\n\r\n", 400),
            ("Content-Length +5", post + b"Content-Length: +5\r\n\r\nhello", 400),
            ("Content-Length -1", post + b"Content-Length: -1\r\n\r\n", 400),
            ("Content-Length abc", post + b"Content-Length: abc\r\n\r\n", 400),
            ("two differing Content-Length",
             post + b"Content-Length: 1\r\nContent-Length: 2\r\n\r\nxy", 400),
            ("empty header name", head + b": x\r\n\r\n", 400),
            ("blank before the colon of Host", b"GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400),
            ("blank before a colon", head + b"X-A : y\r\n\r\n", 400),
            ("header line without colon", head + b"NoColon\r\n\r\n", 400),
            # Connection options are tokens; the layer decides keep-alive from them.
            ("Connection not a token list", head + b"Connection: keep-alive x\r\n\r\n", 400),
        ]
        for name, data, code in cases:
            with self.subTest(name):
                start = self.server.fence()
                c = self.connect()
                self.assert_refused(c, data, code)
                for line in self.server.logged_since(start):
                    self.assertNotIn("not impl static", line)

    def assert_refused(self, c, data, code):
        try:
            if data:
                c.send(data)
        except OSError:
            pass  # a refusal may close before all is sent
        reply = c.read_reply()
        self.assertEqual(reply.status_line, "HTTP/1.1 %d %s" % (code, REASONS[code]))
        self.assert_dated(reply)
        self.assertTrue(c.is_closed())

    def test_head_limit(self):
        # The limit counts the request line, the headers and the final empty line.
        fixed = b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: \r\n\r\n"

        def head(size):
            return fixed[:-4] + b"a" * (size - len(fixed)) + fixed[-4:]

        self.assertEqual(len(head(HEAD_LIMIT)), HEAD_LIMIT)
        # Also delivered in two pieces, so that the end of the head arrives apart.
        for cut in (None, -1, -3, HEAD_LIMIT // 2):
            with self.subTest(cut=cut):
                for size in (HEAD_LIMIT, HEAD_LIMIT + 1):
                    data = head(size)
                    c = self.connect(timeout=30)
                    try:
                        if cut is not None:
                            c.send(data[:cut])
                            time.sleep(0.2)
                            data = data[cut:]
                        c.send(data)
                    except OSError:
                        pass  # a refusal may close before all is sent
                    if size == HEAD_LIMIT:
                        self.assert_static(c.read_reply())
                    else:
                        self.assert_refused(c, b"", 431)

    def test_header_names_ignore_case(self):
        for host in (b"host", b"HOST", b"hOsT"):
            with self.subTest(host=host):
                c = self.connect()
                self.assert_static(c.request(b"GET / HTTP/1.1\r\n" + host + b": x\r\n\r\n"))

if __name__ == "__main__":
    unittest.main()
