"""Headless Chromium for the interop tests, driven over the DevTools protocol.

The browser is taken from $FENWARP_CHROMIUM, else the first of the usual names on PATH. It
runs with a fresh profile folder in a process group of its own; Chromium.stop() ends the
whole group and removes the folder, and the context manager calls it on every way out.
The protocol runs over a WebSocket (python3-websockets) on a loopback port that the browser
chooses and writes into DevToolsActivePort in its profile folder.
"""

import asyncio
import itertools
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import websockets  # Debian's python3-websockets

NAMES = ("chromium", "chromium-browser", "google-chrome")

FLAGS = [
    "--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-extensions", "--remote-debugging-port=0", "about:blank",
]


def executable():
    path = os.environ.get("FENWARP_CHROMIUM")
    if path:
        return path
    for name in NAMES:
        path = shutil.which(name)
        if path:
            return path
    raise AssertionError("no Chromium found: install it (scripts/setup) or set FENWARP_CHROMIUM")


class PageError(AssertionError):
    """A script in the page threw, or its promise was rejected."""


class Chromium:
    """One browser process and one DevTools connection to it (async context manager)."""

    def __init__(self, timeout=10.0):
        self.timeout = timeout
        self.proc = None
        self.profile = None
        self.ws = None
        self.ids = itertools.count(1)
        self.pending = {}   # command id -> future of its result
        self.events = []    # (session id, method, params) of every event, in order
        self.reader = None
        self.changed = asyncio.Event()

    async def __aenter__(self):
        try:
            await self.start()
        except BaseException:
            await self.stop()
            raise
        return self

    async def __aexit__(self, *exc):
        await self.stop()

    async def start(self):
        self.profile = tempfile.mkdtemp(prefix="fenwarp-chromium-")
        args = [executable(), "--user-data-dir=" + self.profile] + FLAGS
        # Chromium refuses to start as root with its sandbox on.
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.log = open(os.path.join(self.profile, "stderr.log"), "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=self.log, start_new_session=True)
        self.ws = await websockets.connect(await self._endpoint(), max_size=None,
                                           ping_interval=None, open_timeout=self.timeout)
        self.reader = asyncio.create_task(self._read())

    async def _endpoint(self):
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("Chromium exited with %s:\n%s" % (self.proc.returncode,
                                                                       self.stderr()))
            try:
                with open(port_file) as f:
                    port, path = f.read().split()
                return "ws://127.0.0.1:%s%s" % (port, path)
            except (OSError, ValueError):
                await asyncio.sleep(0.05)   # not written whole yet
        raise AssertionError("Chromium opened no DevTools port:\n" + self.stderr())

    def stderr(self):
        try:
            with open(os.path.join(self.profile, "stderr.log"), "rb") as f:
                return f.read().decode("utf-8", "backslashreplace")[-4000:]
        except OSError:
            return ""

    async def stop(self):
        if self.reader:
            self.reader.cancel()
        if self.ws:
            self.ws.transport.abort()   # the browser goes next: no closing handshake
        if self.proc:
            await asyncio.to_thread(self._end_group)
            self.log.close()
        if self.profile:
            await asyncio.to_thread(shutil.rmtree, self.profile, ignore_errors=True)

    def _end_group(self):
        """End the browser and its helpers, which share its process group: SIGTERM lets the
        browser end them itself; SIGKILL ends what is left."""
        for sig, wait in ((signal.SIGTERM, 3.0), (signal.SIGKILL, 10.0)):
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(wait)
            except subprocess.TimeoutExpired:
                continue
            if self._group_gone(wait):
                return

    def _group_gone(self, wait):
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            try:
                os.killpg(self.proc.pid, 0)
            except ProcessLookupError:
                return True
            time.sleep(0.05)
        return False

    # protocol

    async def _read(self):
        try:
            async for raw in self.ws:
                msg = json.loads(raw)
                if "id" in msg:
                    future = self.pending.pop(msg["id"], None)
                    if future and not future.done():
                        future.set_result(msg)
                else:
                    self.events.append((msg.get("sessionId"), msg["method"],
                                        msg.get("params", {})))
                    self.changed.set()
        except websockets.ConnectionClosed:
            pass
        for future in self.pending.values():
            if not future.done():
                future.set_exception(AssertionError("DevTools connection closed"))

    async def send(self, method, session=None, timeout=None, **params):
        """Run one protocol command; return its result or raise its error."""
        msg = {"id": next(self.ids), "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        future = asyncio.get_running_loop().create_future()
        self.pending[msg["id"]] = future
        await self.ws.send(json.dumps(msg))
        reply = await asyncio.wait_for(future, timeout or self.timeout)
        if "error" in reply:
            raise AssertionError("%s: %s" % (method, reply["error"]))
        return reply["result"]

    async def event(self, method, session=None, match=lambda params: True, since=0,
                    timeout=None):
        """The params of the first event of that method (from index since) that match."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            for s, m, params in self.events[since:]:
                if m == method and s == session and match(params):
                    return params
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no event %s; events: %r" % (method, self.events[-20:]))
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), left)
            except asyncio.TimeoutError:
                pass

    async def open_page(self, url):
        """A new tab in a browser context of its own (its own cookies), with url loaded.
        Its network events are recorded. Returns the tab's session id."""
        context = (await self.send("Target.createBrowserContext"))["browserContextId"]
        target = (await self.send("Target.createTarget", url="about:blank",
                                  browserContextId=context))["targetId"]
        session = (await self.send("Target.attachToTarget", targetId=target,
                                   flatten=True))["sessionId"]
        await self.send("Page.enable", session)
        await self.send("Network.enable", session)
        await self.navigate(session, url)
        return session

    async def navigate(self, session, url):
        """Load url in the tab and wait until it has loaded."""
        since = len(self.events)
        await self.send("Page.navigate", session, url=url)
        await self.event("Page.loadEventFired", session, since=since)

    async def evaluate(self, session, expression, timeout=None):
        """The value of a script in the page; a promise is awaited."""
        result = await self.send("Runtime.evaluate", session, timeout, expression=expression,
                                 awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            raise PageError(details.get("exception", {}).get("description")
                            or details.get("text"))
        return result["result"].get("value")
