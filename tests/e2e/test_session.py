"""The session gate on the wire: which Cookie headers give which session, and the 303
redirect that every API request without one gets, per method."""

import unittest
import urllib.parse

from expected import REDIRECT_BODY, STATIC_BODY
from harness import HTTP_DATE, ServerTestCase, upgrade_request


def state_path(session):
    """The one path of the state endpoint that the given session may PUT."""
    return "/v1/state/" + urllib.parse.quote(session, safe="") + "/party"


def request(method, target, cookies=(), extra=b""):
    """Raw bytes of a request with one "Cookie" line per item of cookies."""
    head = method.encode() + b" " + target.encode() + b" HTTP/1.1\r\nHost: x\r\n"
    for line in cookies:
        head += b"Cookie: " + line + b"\r\n"
    return head + extra + b"\r\n"


# Cookie header lines -> the session they yield, None for none (redirect). Where a
# later pair would give "abc", the PUT below goes to abc's path, so a gate that used
# the later pair would answer 200 instead of the redirect.
COOKIE_CASES = [
    ([], None),
    ([b""], None),
    ([b"uuid="], None),
    ([b"uuid"], None),
    ([b'uuid=""'], None),
    ([b"uuid=; uuid=abc"], None),
    ([b"uuid; uuid=abc"], None),
    ([b'uuid=""; uuid=abc'], None),
    ([b"uuid=abc; uuid=def"], "abc"),
    ([b"UUID=abc"], None),
    ([b"Uuid=abc"], None),
    ([b"UUID=xyz; uuid=abc"], "abc"),
    ([b"uuid_=xyz; xuuid=xyz; uuid=abc"], "abc"),
    ([b'uuid="abc"'], "abc"),
    ([b'uuid=""abc""'], None),          # one pair removed, the inner quotes skip the part
    ([b'uuid="abc; uuid=def'], "def"),   # a lone quote is kept, so the part is skipped
    ([b'uuid=a"b; uuid=abc'], "abc"),
    ([b'uuid="; uuid=abc'], "abc"),
    ([b"uuid= abc"], " abc"),
    ([b"uuid=a b"], "a b"),
    ([b"uuid=a,b"], "a,b"),
    ([b"uuid==abc"], "=abc"),
    ([b"uuid=%61"], "%61"),
    ([b"uuid=a\\b; uuid=abc"], "abc"),
    ([b"uuid=a\x80b; uuid=abc"], "abc"),
    ([b"uuid=\xc3\xa9; uuid=abc"], "abc"),
    ([b"uuid=a\tb; uuid=abc"], "abc"),
    ([b"uuid=1"], "1"),
    ([b"uuid=abc", b"uuid=def"], "abc"),
    ([b"x=1", b"uuid=def"], "def"),
    ([b"uuid=", b"uuid=def"], None),
    ([b"uuid=a\\b", b"uuid=def"], "def"),
    ([b"x=1;uuid=abc;y=2"], "abc"),
    ([b"x=1; \t uuid=abc \t ; y=2"], "abc"),
    ([b"x=1; uuid \t= abc"], " abc"),
    ([b";; ;uuid=abc;;"], "abc"),
    ([b"\tuuid=abc\t"], "abc"),
    ([b"u id=x; uuid=abc"], "abc"),
    ([b"(uuid)=x; uuid=abc"], "abc"),
    ([b"=x; uuid=abc"], "abc"),
    ([b"uu\xc3\xa9d=x; uuid=abc"], "abc"),
    ([b"!#$%&'*+-.^_`|~=x; uuid=abc"], "abc"),
]

# The 303 per method: (method, header names, body).
REDIRECTS = [
    ("GET", ["Content-Length", "Content-Type", "Date", "Location"], REDIRECT_BODY),
    ("HEAD", ["Content-Type", "Date", "Location"], b""),
    ("PUT", ["Content-Length", "Date", "Location"], b""),
    ("POST", ["Content-Length", "Date", "Location"], b""),
    ("DELETE", ["Content-Length", "Date", "Location"], b""),
    ("OPTIONS", ["Content-Length", "Date", "Location"], b""),
    ("get", ["Content-Length", "Date", "Location"], b""),
]

API_PATHS = ["/v1/", "/v1/state/abc/party", "/ws", "/ws/", "/ws/page/a", "/%76%31/x"]


class SessionGate(ServerTestCase):

    def assert_redirect(self, reply, method="GET"):
        names, body = next((n, b) for m, n, b in REDIRECTS if m == method)
        self.assertEqual(reply.status_line, "HTTP/1.1 303 See Other", reply)
        self.assertEqual(sorted(reply.names()), names, reply)
        self.assertEqual(reply.header("Location"), "/")
        self.assertRegex(reply.header("Date"), HTTP_DATE)
        if "Content-Type" in names:
            self.assertEqual(reply.header("Content-Type"), "text/html; charset=utf-8")
        if "Content-Length" in names:
            self.assertEqual(reply.header("Content-Length"), str(len(body)))
        self.assertEqual(reply.body, body)

    def test_cookie_headers(self):
        start = self.server.fence()
        for cookies, session in COOKIE_CASES:
            with self.subTest(cookies=cookies):
                c = self.connect()
                path = state_path("abc" if session is None else session)
                reply = c.request(request("PUT", path, cookies, b"Content-Length: 0\r\n"))
                if session is None:
                    self.assert_redirect(reply, "PUT")
                else:
                    self.assertEqual(reply.status_line, "HTTP/1.1 200 OK", reply)
                    self.assertEqual(reply.body, b"")
        self.assertEqual(self.server.logged_since(start), [])

    def test_session_is_the_whole_value(self):
        # The path of a session next to the one sent is foreign: 404, not the redirect.
        c = self.connect()
        for cookies, other in [([b"uuid=abc; uuid=def"], "def"), ([b"uuid= abc"], "abc"),
                               ([b'uuid="abc"'], '"abc"'), ([b"uuid=abcd"], "abc")]:
            with self.subTest(cookies=cookies):
                reply = c.request(request("PUT", state_path(other), cookies,
                                          b"Content-Length: 0\r\n"))
                self.assertEqual(reply.status_line, "HTTP/1.1 404 Not Found", reply)

    def test_header_name_cookie_ignores_case(self):
        c = self.connect()
        for name in (b"cookie", b"COOKIE", b"cOoKiE"):
            with self.subTest(name=name):
                reply = c.request(b"PUT /v1/state/abc/party HTTP/1.1\r\nHost: x\r\n" + name +
                                  b": uuid=abc\r\nContent-Length: 0\r\n\r\n")
                self.assertEqual(reply.status_line, "HTTP/1.1 200 OK", reply)

    def test_redirect_per_method(self):
        start = self.server.fence()
        c = self.connect()
        for method, _, _ in REDIRECTS:
            for path in API_PATHS:
                with self.subTest(method=method, path=path):
                    reply = c.request(request(method, path, [b"x=1"]), head=method == "HEAD")
                    self.assert_redirect(reply, method)
        # The connection stays usable: no stray body bytes after any of them.
        self.assert_redirect(c.request(request("GET", "/v1/")))
        self.assertEqual(c.buf, b"")
        self.assertEqual(self.server.logged_since(start), [])

    def test_websocket_handshake_without_cookie(self):
        start = self.server.fence()
        for cookie in (None, b"uuid=", b"UUID=abc"):
            with self.subTest(cookie=cookie):
                reply = self.connect().request(upgrade_request(cookie=cookie))
                self.assert_redirect(reply)
        self.assertEqual(self.server.logged_since(start), [])

    def test_redirect_target_is_not_served(self):
        c = self.connect()
        location = c.request(request("GET", "/v1/")).header("Location")
        reply = c.request(request("GET", location, [b"uuid=abc"]))
        self.assertEqual(reply.status_line, "HTTP/1.1 500 Internal Server Error")
        self.assertEqual(reply.body, STATIC_BODY)


if __name__ == "__main__":
    unittest.main()
