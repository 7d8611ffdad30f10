"""Helpers for the end-to-end tests: start the built server, read its log, speak raw HTTP.

The binary is taken from $FENWARP_BIN (CTest sets it). Every wait is bounded; every
process started here is stopped by Server.stop(), which the context manager and
ServerTestCase call even when a test fails.
"""

import itertools
import os
import re
import select
import signal
import socket
import subprocess
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.abspath(os.environ.get(
    "FENWARP_BIN",
    os.path.join(HERE, "..", "..", "build", "release", "cmd", "fenwarp", "fenwarp")))

# Start of every log line: local date and time, then one blank.
LOG_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
# IMF-fixdate, the HTTP date format.
HTTP_DATE = re.compile(
    r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} "
    r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT\Z")

TIMEOUT = 10.0  # default bound for every wait

# The example key of the WebSocket protocol's definition.
WS_KEY = b"dGhlIHNhbXBsZSBub25jZQ=="

_fences = itertools.count()


def free_port():
    """A loopback port that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_accepts(port, timeout=1.0):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout):
            return True
    except OSError:
        return False


def run_cli(args, timeout=TIMEOUT, argv0=None, cwd=None):
    """Run the binary for a start that is expected to end by itself.

    Returns (exit status, stderr bytes). argv0 is the invocation name the program
    sees; with cwd it is also the (relative) path that is executed.
    """
    argv = [argv0 or BIN] + list(args)
    exe = BIN if argv0 is not None and cwd is None else None
    proc = subprocess.Popen(argv, executable=exe, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        _, err = proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.returncode, err


class Server:
    """One running server process and a reader of its standard error.

    args default to ["-p", "{port}"]; wait_ready=False skips the
    connect check (for "-p 0" and the like); port fixes the port that is
    waited on instead of picking a free one.
    """

    def __init__(self, args=None, wait_ready=True, retries=5, port=None):
        self.args = ["-p", "{port}"] if args is None else list(args)
        self.wait_ready = wait_ready
        self.retries = 1 if port is not None else retries
        self.fixed_port = port
        self.port = None
        self.proc = None
        self._lines = []
        self._raw = bytearray()
        self._cond = threading.Condition()
        self._eof = False
        self._thread = None

    # lifecycle

    def start(self):
        """Start on a fresh free port ("{port}" in args is replaced by it, with
        a format such as "{port:#x}"); retry when the port was taken meanwhile."""
        for _ in range(self.retries):
            self.port = self.fixed_port or free_port()
            self._spawn([a.format(port=self.port) for a in self.args])
            if not self.wait_ready or self._wait_accepting():
                return self
            rc, err = self.stop()
            if "address already in use" not in err:
                raise AssertionError(
                    "server did not start (exit %r), stderr:\n%s" % (rc, err))
        raise AssertionError("no free port found for the server")

    def _spawn(self, args):
        self._lines, self._raw, self._eof = [], bytearray(), False
        self.proc = subprocess.Popen([BIN] + list(args), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._thread = threading.Thread(target=self._read_stderr, daemon=True)
        self._thread.start()

    def _wait_accepting(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            if port_accepts(self.port, timeout=0.5):
                return True
            time.sleep(0.05)
        return False

    def _read_stderr(self):
        stream = self.proc.stderr
        for raw in iter(stream.readline, b""):
            with self._cond:
                self._raw += raw
                self._lines.append(raw.decode("utf-8", "backslashreplace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def send_signal(self, sig=signal.SIGINT):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)

    def wait(self, timeout=TIMEOUT):
        """Wait for the process to end by itself; None if it is still running. Once it
        has ended, its whole standard error has been read."""
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        self._thread.join(timeout)
        return status

    def stop(self, sig=signal.SIGINT, timeout=TIMEOUT):
        """Send sig, wait, kill as a fallback. Returns (exit status, stderr text)."""
        if self.proc is None:
            return None, ""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._thread.join(timeout)
        self.proc.stderr.close()
        return self.proc.returncode, self.stderr()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # standard error

    def stderr(self):
        with self._cond:
            return bytes(self._raw).decode("utf-8", "backslashreplace")

    def stderr_bytes(self):
        with self._cond:
            return bytes(self._raw)

    def lines(self, since=0):
        with self._cond:
            return list(self._lines[since:])

    def mark(self):
        """Index of the next line read so far. Lines the server wrote a moment ago
        may still be in the pipe; fence() gives a sure boundary."""
        with self._cond:
            return len(self._lines)

    def fence(self):
        """Index just past a marker line that the server logs now: every line it
        wrote before this call lies below the index.

        The marker is a GET of a path of its own, which the server logs as a
        failed static request.
        """
        path = "/fence-%d" % next(_fences)
        with self.client() as c:
            c.request(get(path))
        return self._wait_index(re.compile(
            "^" + LOG_PREFIX + re.escape(path + " // not impl static") + r"\Z"), 0, TIMEOUT) + 1

    def logged_since(self, start):
        """The lines logged after the index start (from fence()) up to now."""
        end = self.fence()
        return self.lines(start)[:end - 1 - start]

    def _wait_index(self, rx, since, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(since, len(self._lines)):
                    if rx.search(self._lines[i]):
                        return i
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    raise AssertionError("no log line matching %r; stderr:\n%s"
                                         % (rx.pattern, "\n".join(self._lines)))
                self._cond.wait(left)

    def wait_line(self, pattern, since=0, timeout=TIMEOUT):
        """Wait for a line (at index >= since) matching the regex; return the match.

        Raises AssertionError after the timeout or when stderr ends without it.
        """
        rx = re.compile(pattern)
        i = self._wait_index(rx, since, timeout)
        with self._cond:
            return rx.search(self._lines[i])

    def wait_log(self, message, since=0, timeout=TIMEOUT):
        """Wait for a dated log line whose message is exactly the given text."""
        return self.wait_line("^" + LOG_PREFIX + re.escape(message) + r"\Z",
                              since=since, timeout=timeout)

    def client(self, timeout=TIMEOUT):
        return Client(self.port, timeout=timeout)


class Reply:
    def __init__(self, status_line, headers, body):
        self.status_line = status_line          # str, without CRLF
        parts = status_line.split(" ", 2)
        self.version = parts[0]
        self.code = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
        self.reason = parts[2] if len(parts) > 2 else ""
        self.headers = headers                  # [(name, value)] in order, as sent
        self.body = body                        # bytes, de-chunked

    def header(self, name):
        """Value of the first header of that name (any case), or None."""
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def values(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def names(self):
        return [n for n, _ in self.headers]

    def __repr__(self):
        return "Reply(%r, %r, %r)" % (self.status_line, self.headers, self.body[:200])


class Closed(Exception):
    """The server closed the connection before a full reply."""


class Client:
    """A raw-bytes HTTP client on one TCP connection; every read is bounded."""

    def __init__(self, port, timeout=TIMEOUT):
        self.timeout = timeout
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            raise Closed("connection closed; unread: %r" % self.buf[:200])
        self.buf += chunk

    def _read_until(self, sep):
        while sep not in self.buf:
            self._fill()
        i = self.buf.index(sep) + len(sep)
        data, self.buf = self.buf[:i], self.buf[i:]
        return data

    def _read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_reply(self, head=False):
        """Read one reply. head=True: the request was HEAD, so no body follows."""
        raw = self._read_until(b"\r\n\r\n").decode("latin-1")
        lines = raw[:-4].split("\r\n")
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name, value.strip(" \t")))
        reply = Reply(lines[0], headers, b"")
        if head or reply.code in (204, 304) or (reply.code or 0) // 100 == 1:
            return reply
        te = reply.header("Transfer-Encoding")
        if te is not None and te.lower() == "chunked":
            body = b""
            while True:
                size = int(self._read_until(b"\r\n").split(b";")[0].strip(), 16)
                if size == 0:
                    while self._read_until(b"\r\n") != b"\r\n":
                        pass  # trailer fields
                    break
                body += self._read_exact(size)
                self._read_exact(2)
            reply.body = body
        elif reply.header("Content-Length") is not None:
            reply.body = self._read_exact(int(reply.header("Content-Length")))
        else:
            while True:
                try:
                    self._fill()
                except Closed:
                    break
            reply.body, self.buf = self.buf, b""
        return reply

    def request(self, data, head=False):
        self.send(data)
        return self.read_reply(head=head)

    def send_quietly(self, data):
        """Send, ignoring a server that closes before it has read everything."""
        try:
            self.send(data)
        except OSError:
            pass

    def read_frame(self):
        """The raw bytes of the next WebSocket frame the server sends (header and payload)."""
        head = self._read_exact(2)
        size = head[1] & 0x7F
        ext = b""
        if size == 126:
            ext = self._read_exact(2)
        elif size == 127:
            ext = self._read_exact(8)
        if ext:
            size = int.from_bytes(ext, "big")
        return head + ext + self._read_exact(size)

    def is_closed(self, timeout=TIMEOUT):
        """True when the server closes the connection (EOF or reset) within the timeout.

        Bytes the server still sends before closing are an error: they are
        returned in the AssertionError.
        """
        if self.buf:
            raise AssertionError("unexpected bytes before close: %r" % self.buf[:200])
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                return False
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                return True
            if not chunk:
                return True
            raise AssertionError("unexpected bytes before close: %r" % chunk[:200])

    def is_open(self, wait=0.3):
        """True when nothing arrives and the connection is still up after a short wait."""
        r, _, _ = select.select([self.sock], [], [], wait)
        if not r:
            return True
        try:
            return self.sock.recv(1, socket.MSG_PEEK) != b""
        except OSError:
            return False

    def reset(self):
        """Close with an RST instead of a FIN."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        self.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def get(path="/", host="x", extra=b""):
    """Bytes of a plain HTTP/1.1 GET."""
    return b"GET " + path.encode() + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\n" + extra + b"\r\n"


def upgrade_request(target="/ws/page/a", host=b"x", version=b"HTTP/1.1", method=b"GET",
                    connection=(b"Upgrade",), upgrade=(b"websocket",), ws_version=(b"13",),
                    keys=(WS_KEY,), origin=None, cookie=b"uuid=abc", extra=()):
    """Bytes of a WebSocket opening handshake; each list gives one header line per value,
    and origin or cookie None leaves that header out."""
    lines = [method + b" " + target.encode() + b" " + version, b"Host: " + host]
    lines += [b"Connection: " + v for v in connection]
    lines += [b"Upgrade: " + v for v in upgrade]
    lines += [b"Sec-WebSocket-Version: " + v for v in ws_version]
    lines += [b"Sec-WebSocket-Key: " + v for v in keys]
    if origin is not None:
        lines.append(b"Origin: " + origin)
    if cookie is not None:
        lines.append(b"Cookie: " + cookie)
    lines += list(extra)
    return b"\r\n".join(lines) + b"\r\n\r\n"


class ServerTestCase(unittest.TestCase):
    """A test class that shares one server (self.server) among its tests."""

    server_args = None

    @classmethod
    def setUpClass(cls):
        cls.server = Server(cls.server_args)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        if self.server.proc.poll() is not None:
            self.fail("server has exited; stderr:\n" + self.server.stderr())

    def connect(self, timeout=TIMEOUT):
        c = self.server.client(timeout)
        self.addCleanup(c.close)
        return c
