"""The state endpoint on the wire: the one call a session may make below /v1/ gets an
empty 200, every other call the 404, and none of them is logged."""

import unittest

from expected import NOT_FOUND_BODY
from harness import HTTP_DATE, ServerTestCase


# (cookie, method, target, request body) -> status. The body is sent with its
# Content-Length; the endpoint never reads it.
CASES = [
    (b"uuid=abc", "PUT", "/v1/state/abc/party", b"", 200),
    (b"uuid=abc", "PUT", "/v1/state/abc/party", b'{"party": 1}', 200),
    (b"uuid=abc", "PUT", "/v1/state/abc/party?x=1", b"", 200),
    (b"uuid=abc", "PUT", "/v1/state/abc/party?", b"", 200),
    (b"uuid=abc", "PUT", "/v1/state/%61bc/part%79", b"", 200),
    (b"uuid=abc", "PUT", "http://h/v1/state/abc/party", b"", 200),
    (b"uuid=abc", "PUT", "/v1/state/xyz/party", b"", 404),
    (b"uuid=abc", "PUT", "/v1/state/ABC/party", b"", 404),
    (b"uuid=abc", "PUT", "/v1/state/abc/Party", b"", 404),
    (b"uuid=abc", "GET", "/v1/state/abc/party", b"", 404),
    (b"uuid=abc", "POST", "/v1/state/abc/party", b"x", 404),
    (b"uuid=abc", "DELETE", "/v1/state/abc/party", b"", 404),
    (b"uuid=abc", "PATCH", "/v1/state/abc/party", b"", 404),
    (b"uuid=abc", "put", "/v1/state/abc/party", b"", 404),
    (b"uuid=abc", "PUT", "/v1/state/abc/party/", b"", 404),
    (b"uuid=abc", "PUT", "/v1/state/abc", b"", 404),
    (b"uuid=abc", "PUT", "/v1/state/abc/", b"", 404),
    (b"uuid=abc", "PUT", "/v1/state//party", b"", 404),
    (b"uuid=abc", "PUT", "/v1/", b"", 404),
    (b"uuid=abc", "PUT", "/v1//state/abc/party", b"", 404),
    (b"uuid=abc", "PUT", "/v1/state/abc/party%3Fx=1", b"", 404),
    (b"uuid=abc", "GET", "/v1/", b"", 404),
    (b"uuid=a/b", "PUT", "/v1/state/a/b/party", b"", 200),
    (b"uuid=a/b", "PUT", "/v1/state/a%2Fb/party", b"", 200),
    (b"uuid=a/b", "PUT", "/v1/state/a%2fb/party", b"", 200),
    (b"uuid=a/b", "PUT", "/v1/state/a/party", b"", 404),
    (b"uuid=a+b", "PUT", "/v1/state/a+b/party", b"", 200),
    (b"uuid=a b", "PUT", "/v1/state/a+b/party", b"", 404),
    (b"uuid=a b", "PUT", "/v1/state/a%20b/party", b"", 200),
]


def request(cookie, method, target, body=b""):
    return (method.encode() + b" " + target.encode() + b" HTTP/1.1\r\nHost: x\r\nCookie: " +
            cookie + b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


class StateEndpoint(ServerTestCase):

    def assert_ok(self, reply):
        self.assertEqual(reply.status_line, "HTTP/1.1 200 OK", reply)
        self.assertEqual(sorted(reply.names()), ["Content-Length", "Date"], reply)
        self.assertEqual(reply.header("Content-Length"), "0")
        self.assertRegex(reply.header("Date"), HTTP_DATE)
        self.assertEqual(reply.body, b"")

    def assert_not_found(self, reply, body=NOT_FOUND_BODY):
        self.assertEqual(reply.status_line, "HTTP/1.1 404 Not Found", reply)
        self.assertEqual(sorted(reply.names()),
                         ["Content-Length", "Content-Type", "Date", "X-Content-Type-Options"],
                         reply)
        self.assertEqual(reply.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(reply.header("X-Content-Type-Options"), "nosniff")
        self.assertEqual(reply.header("Content-Length"), "19")
        self.assertRegex(reply.header("Date"), HTTP_DATE)
        self.assertEqual(reply.body, body)

    def test_calls(self):
        start = self.server.fence()
        c = self.connect()  # kept alive: each reply is exactly as long as it says
        for cookie, method, target, body, status in CASES:
            with self.subTest(cookie=cookie, method=method, target=target, body=body):
                reply = c.request(request(cookie, method, target, body))
                if status == 200:
                    self.assert_ok(reply)
                else:
                    self.assert_not_found(reply)
        self.assertEqual(c.buf, b"")
        self.assertEqual(self.server.logged_since(start), [])

    def test_chunked_request_body(self):
        c = self.connect()
        reply = c.request(b"PUT /v1/state/abc/party HTTP/1.1\r\nHost: x\r\nCookie: uuid=abc\r\n"
                          b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
        self.assert_ok(reply)
        self.assert_ok(c.request(request(b"uuid=abc", "PUT", "/v1/state/abc/party")))

    def test_head(self):
        start = self.server.fence()
        c = self.connect()
        for target in ("/v1/state/abc/party", "/v1/state/xyz/party"):
            with self.subTest(target=target):
                reply = c.request(request(b"uuid=abc", "HEAD", target), head=True)
                self.assert_not_found(reply, body=b"")
        # No body came after the heads: the next reply on the connection reads clean.
        self.assert_ok(c.request(request(b"uuid=abc", "PUT", "/v1/state/abc/party")))
        self.assertEqual(self.server.logged_since(start), [])


if __name__ == "__main__":
    unittest.main()
