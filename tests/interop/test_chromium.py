"""Headless Chromium against the server: a page of the server's own origin sets the session
cookie, reads the feed and makes the state calls, also over IPv6; and the handshakes that a
page on another port, a page of another site and a page asking for a subprotocol fail."""

import os
import socket
import sys
import unittest

from browser import Browser

# The end-to-end tests' harness and expected values.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import harness  # noqa: E402
from expected import NOT_FOUND_BODY, PAGE_A, PAGE_A_EVENT_A, STATIC_BODY  # noqa: E402

TIMEOUT = harness.TIMEOUT

# Opens a WebSocket and resolves with its first count messages, their arrival in seconds
# after the open, and what the handshake chose.
FEED_JS = """(url, count) => new Promise((resolve, reject) => {
  const ws = new WebSocket(url);
  let opened;
  const messages = [];
  ws.onopen = () => { opened = performance.now(); };
  ws.onerror = () => reject(new Error("WebSocket error"));
  ws.onmessage = (e) => {
    messages.push({text: typeof e.data === "string", data: String(e.data),
                   at: (performance.now() - opened) / 1000});
    if (messages.length === count)
      resolve({messages, protocol: ws.protocol, extensions: ws.extensions});
  };
})"""

# Makes the calls [method, path, credentials] one after the other.
FETCH_JS = """async (calls) => {
  const replies = [];
  for (const [method, path, credentials] of calls) {
    const r = await fetch(path, {method, credentials});
    replies.push({status: r.status, body: await r.text(), redirected: r.redirected,
                  url: new URL(r.url).pathname});
  }
  return replies;
}"""

# The feed and the calls at once.
BOTH_JS = "(feed, calls) => Promise.all([(%s)(...feed), (%s)(calls)])" % (FEED_JS, FETCH_JS)

# Opens a WebSocket and resolves with what the page learns until it closes.
REFUSED_JS = """(url, protocols) => new Promise((resolve) => {
  const ws = new WebSocket(url, protocols);
  const seen = {errors: 0, messages: 0};
  ws.onerror = () => { seen.errors++; };
  ws.onmessage = () => { seen.messages++; };
  ws.onclose = (e) => { seen.code = e.code; resolve(seen); };
})"""

# (method, path, credentials) -> (status, body, redirected, final path). Without the cookie
# ("omit") the 303 leads to "/", which fetch requests with GET, whatever the first method.
CALLS = [
    (("PUT", "/v1/state/abc/party", "same-origin"), (200, b"", False, "/v1/state/abc/party")),
    (("GET", "/v1/state/abc/party", "same-origin"),
     (404, NOT_FOUND_BODY, False, "/v1/state/abc/party")),
    (("PUT", "/v1/state/xyz/party", "same-origin"),
     (404, NOT_FOUND_BODY, False, "/v1/state/xyz/party")),
    (("GET", "/v1/state/abc/party", "omit"), (500, STATIC_BODY, True, "/")),
    (("PUT", "/v1/state/abc/party", "omit"), (500, STATIC_BODY, True, "/")),
]


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class ChromiumPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server()
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()

    def setUp(self):
        self.browser = Browser(timeout=TIMEOUT)
        self.addCleanup(self.browser.stop)
        self.browser.start()

    def open_page_with_cookie(self, origin):
        self.assertEqual(self.browser.open(origin + "/"), 500)
        self.assertEqual(self.browser.run("() => document.body.innerText"), STATIC_BODY.decode())
        self.browser.run('() => { document.cookie = "uuid=abc"; }')

    def check_feed(self, seen, payload, count):
        self.assertEqual(seen["protocol"], "")
        self.assertEqual(seen["extensions"], "")   # no permessage-deflate, though offered
        self.assertEqual([(m["text"], m["data"]) for m in seen["messages"]],
                         [(True, payload.decode())] * count)
        arrivals = [m["at"] for m in seen["messages"]]
        for k, at in enumerate(arrivals, 1):
            self.assertGreaterEqual(at, 0.8 * k, arrivals)   # about one a second, never faster

    def test_page_of_the_server_gets_the_feed_and_the_state_calls(self):
        self.open_page_with_cookie("http://127.0.0.1:%d" % self.server.port)
        feed, replies = self.browser.run(
            BOTH_JS, ["ws://127.0.0.1:%d/ws/page/a" % self.server.port, 3],
            [call for call, _ in CALLS], timeout=3 + 2 * TIMEOUT)
        self.check_feed(feed, PAGE_A, 3)
        self.assertEqual(len(replies), len(CALLS))
        for (call, expected), reply in zip(CALLS, replies):
            with self.subTest(call=call):
                status, body, redirected, path = expected
                self.assertEqual(
                    (reply["status"], reply["body"], reply["redirected"], reply["url"]),
                    (status, body.decode(), redirected, path))

    def test_refused_handshakes_reach_the_page_as_code_1006(self):
        other = harness.Server()
        self.addCleanup(other.stop)
        other.start()
        origin = "http://127.0.0.1:%d" % self.server.port
        self.open_page_with_cookie(origin)   # for 127.0.0.1, any port
        url = "ws://127.0.0.1:%d/ws/page/a" % self.server.port
        # (origin of the page, subprotocols asked for, the handshake error the console shows)
        cases = [
            # Same site, so the cookie goes along, but another origin: the Origin check.
            ("http://127.0.0.1:%d" % other.port, [], "Unexpected response code: 403"),
            # Another site: the browser keeps the SameSite=Lax cookie back, the gate redirects.
            ("http://localhost:%d" % self.server.port, [], "Unexpected response code: 303"),
            # The feed names no subprotocol.
            (origin, ["x"], "Sent non-empty 'Sec-WebSocket-Protocol' header but no response "
                            "was received"),
        ]
        since_log = self.server.mark()
        for page_origin, protocols, report in cases:
            with self.subTest(page=page_origin, protocols=protocols):
                self.browser.open(page_origin + "/")
                self.browser.console()
                closed = self.browser.run(REFUSED_JS, url, protocols)
                # The page learns only that the connection failed; the console says why.
                self.assertEqual(closed, {"errors": 1, "messages": 0, "code": 1006})
                failed = ("WebSocket connection to '%s' failed: Error during WebSocket "
                          "handshake: %s" % (url, report))
                console = self.browser.console()
                self.assertTrue(any(m.endswith(failed) for m in console), console)
        self.server.wait_log(
            '/ws/page/a // failed to accept WebSocket connection: request Origin '
            '"127.0.0.1:%d" is not authorized for Host "127.0.0.1:%d"'
            % (other.port, self.server.port), since=since_log)

    @unittest.skipUnless(has_ipv6_loopback(), "no IPv6 loopback on this machine")
    def test_page_over_ipv6_gets_the_feed_and_the_state_call(self):
        self.open_page_with_cookie("http://[::1]:%d" % self.server.port)
        feed, replies = self.browser.run(
            BOTH_JS, ["ws://[::1]:%d/ws/page/a/event/a" % self.server.port, 2],
            [CALLS[0][0]], timeout=2 + 2 * TIMEOUT)
        self.check_feed(feed, PAGE_A_EVENT_A, 2)
        self.assertEqual(replies[0]["status"], 200)


if __name__ == "__main__":
    unittest.main()
