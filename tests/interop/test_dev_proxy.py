"""A web app the way its developers run it: its page from their dev server, with fenwarp's API
behind that server's proxy, as contrib/dev-proxy/ sets it up (Vite's dev server, and nginx in
front of the app's files), in headless Chromium. Through the proxy the page's PUT gets its 200
and its feed the messages; a proxy that rewrites Host gets the feed's handshake refused with
403, and one that does not pass the upgrade on never reaches the feed."""

import contextlib
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

from browser import Browser, find
from group import WORK, Group

HERE = os.path.dirname(os.path.abspath(__file__))
# The end-to-end tests' harness and expected values.
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import harness  # noqa: E402
from expected import PAGE_A  # noqa: E402

SAMPLE = os.path.normpath(os.path.join(HERE, "..", "..", "contrib", "dev-proxy"))
TIMEOUT = harness.TIMEOUT
MESSAGES = 3


def replaced(text, old, new, count=1):
    """text with the count occurrences of old replaced: the sample must still hold them."""
    if text.count(old) != count:
        raise AssertionError("%r is in the sample %d times, not %d" % (old, text.count(old), count))
    return text.replace(old, new)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def vite(work, port, upstream, **options):
    """Vite's dev server on the sample app, with the sample's config, or with that config and
    the given options set on both of its proxies."""
    script = os.path.join(SAMPLE, "node_modules", "vite", "bin", "vite.js")
    if not os.path.isfile(script):
        raise AssertionError("contrib/dev-proxy/node_modules lacks vite: run scripts/setup")
    config = os.path.join(SAMPLE, "vite.config.js")
    if options:
        sample, config = config, os.path.join(work, "vite.config.mjs")
        write(config, "import config from %s;\n"
                      "for (const proxy of Object.values(config.server.proxy))\n"
                      "  Object.assign(proxy, %s);\n"
                      "export default config;\n" % (json.dumps(sample), json.dumps(options)))
    node = find("FENWARP_NODE", ("node", "nodejs"))
    return Group([node, script, "--config", config, "--host", "127.0.0.1", "--port", str(port),
                  "--strictPort", "--clearScreen", "false"],
                 os.path.join(work, "vite.log"), cwd=SAMPLE,
                 env=dict(os.environ, FENWARP_URL="http://127.0.0.1:%d" % upstream))


NGINX_MAIN = """daemon off;
master_process off;
pid {work}/nginx.pid;
error_log {work}/error.log info;
events {{ worker_connections 64; }}
http {{
    types {{ text/html html; text/javascript js; }}
    access_log {work}/access.log;
    client_body_temp_path {work}/client_body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    include {work}/site.conf;
}}
"""


def nginx(work, port, upstream, host=None, upgrade=True):
    """nginx, in a configuration of its own in work, with the sample's server block serving the
    sample app; host replaces the Host it sends fenwarp, upgrade=False drops the lines that
    pass the upgrade on."""
    with open(os.path.join(SAMPLE, "nginx.conf")) as f:
        site = f.read()
    site = replaced(site, "server 127.0.0.1:8080;", "server 127.0.0.1:%d;" % upstream)
    site = replaced(site, "listen 127.0.0.1:8081;", "listen 127.0.0.1:%d;" % port)
    site = replaced(site, "root /srv/app;", "root %s;" % SAMPLE)
    if host:
        site = replaced(site, "proxy_set_header Host $http_host;",
                        "proxy_set_header Host %s;" % host, count=2)
    if not upgrade:
        for line in ("proxy_http_version 1.1;", "proxy_set_header Upgrade $http_upgrade;",
                     "proxy_set_header Connection $connection_upgrade;"):
            site = replaced(site, line, "")
    write(os.path.join(work, "site.conf"), site)
    write(os.path.join(work, "nginx.conf"), NGINX_MAIN.format(work=work))
    exe = find("FENWARP_NGINX", ("nginx", "/usr/sbin/nginx"))
    return Group([exe, "-p", work, "-e", os.path.join(work, "error.log"),
                  "-c", os.path.join(work, "nginx.conf")], os.path.join(work, "nginx.out"))


FAILED = "/ws/page/a // failed to accept WebSocket connection: "
ORIGIN_REFUSED = 'request Origin "127.0.0.1:{proxy}" is not authorized for Host "{host}"'

FEED = "the feed"                 # the handshake passes and the messages arrive
UNREACHED = "no handshake"        # the handshake never reaches fenwarp
UNREACHED_FOR = 2.0               # seconds that show it

# (what serves the page, its settings, FEED, UNREACHED, or the status of the refusal and the
# error fenwarp logs; {proxy} stands for the dev server's port, {fenwarp} for fenwarp's).
CASES = [
    (vite, {}, FEED),
    (nginx, {}, FEED),
    # The proxy sends fenwarp's own address as Host, which no longer matches the Origin.
    (vite, {"changeOrigin": True},
     (403, ORIGIN_REFUSED.replace("{host}", "127.0.0.1:{fenwarp}"))),
    # nginx's default Host: the name of the upstream.
    (nginx, {"host": "$proxy_host"}, (403, ORIGIN_REFUSED.replace("{host}", "fenwarp"))),
    # Vite leaves an upgrade that no proxy takes unanswered.
    (vite, {"ws": False}, UNREACHED),
    # nginx passes the handshake on as a plain HTTP/1.0 GET.
    (nginx, {"upgrade": False},
     (426, 'WebSocket protocol violation: handshake request must be at least HTTP/1.1: '
           '"HTTP/1.0"')),
]


class DevProxies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server()
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()

    def start_proxy(self, stack, make, settings):
        """The dev server on a free loopback port, stopped and removed with its files when the
        stack closes; returns it and its port."""
        work = tempfile.mkdtemp(prefix="dev-proxy-", dir=WORK)
        stack.callback(shutil.rmtree, work, ignore_errors=True)
        for _ in range(3):
            port = harness.free_port()
            proxy = stack.enter_context(make(work, port, self.server.port, **settings))
            if proxy.start().wait_accepting(port, TIMEOUT):
                return proxy, port
            output = proxy.output()
            proxy.stop()
        raise AssertionError("%s did not start:\n%s" % (make.__name__, output))

    def open_app(self, stack, port):
        browser = stack.enter_context(Browser(timeout=TIMEOUT))
        self.assertEqual(browser.open("http://127.0.0.1:%d/" % port), 200)
        return browser

    def test_the_app_behind_each_dev_proxy(self):
        for make, settings, outcome in CASES:
            with self.subTest(proxy=make.__name__, **settings), contextlib.ExitStack() as stack:
                proxy, port = self.start_proxy(stack, make, settings)
                since = self.server.fence()
                try:
                    browser = self.open_app(stack, port)
                    if outcome == FEED:
                        self.check_feed(browser)
                    elif outcome == UNREACHED:
                        self.check_unreached(browser, since)
                    else:
                        self.check_refusal(browser, port, since, *outcome)
                except AssertionError as e:
                    raise AssertionError("%s\n%s's output:\n%s\nfenwarp's log:\n%s" % (
                        e, make.__name__, proxy.output(), "\n".join(self.server.lines(since))))

    def check_feed(self, browser):
        browser.wait(lambda b: b.run("() => document.querySelectorAll('#messages li').length")
                     >= MESSAGES, MESSAGES + TIMEOUT, "the feed's messages")
        self.assertEqual(browser.run("() => [...document.querySelectorAll('#messages li')]"
                                     ".map((item) => item.textContent)")[:MESSAGES],
                         [PAGE_A.decode()] * MESSAGES)
        browser.wait(lambda b: b.text("state") != "saving", message="the PUT's status")
        self.assertEqual((browser.text("state"), browser.text("feed")), ("PUT 200", "open"))

    def check_unreached(self, browser, since):
        browser.wait(lambda b: b.text("state") != "saving", message="the PUT's status")
        time.sleep(UNREACHED_FOR)
        self.assertEqual((browser.text("state"), browser.text("feed")), ("PUT 200", "connecting"))
        self.assertEqual(self.server.logged_since(since), [])

    def check_refusal(self, browser, port, since, status, error):
        # The page learns only that the connection failed; the console says why.
        browser.wait(lambda b: b.text("feed").startswith("closed"), message="the feed's close")
        browser.wait(lambda b: b.text("state") != "saving", message="the PUT's status")
        self.assertEqual((browser.text("state"), browser.text("feed")), ("PUT 200", "closed 1006"))
        self.assertEqual(browser.run("() => document.querySelectorAll('#messages li').length"), 0)
        failed = ("WebSocket connection to 'ws://127.0.0.1:%d/ws/page/a' failed: Error during "
                  "WebSocket handshake: Unexpected response code: %d" % (port, status))
        console = browser.console()
        self.assertTrue(any(m.endswith(failed) for m in console), console)
        self.server.wait_log(FAILED + error.format(proxy=port, fenwarp=self.server.port),
                             since=since)


if __name__ == "__main__":
    unittest.main()
