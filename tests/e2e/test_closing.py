"""Closing connections under real client timing: clients that close or reset around the end
of the server's lingering close, clients still sending a large body when the reply comes, and
replies that must not wait for a body the server will never need. The server stays up
throughout and every reply reaches its client."""

import os
import shutil
import socket
import struct
import subprocess
import time
import unittest

from expected import DISCARD_BOUND, LINGER, MAX_LINGER
from harness import HERE, TIMEOUT, ServerTestCase, get

REFUSED = b"GET / HTTP/1.1\r\nHost: x\r\nX\r\n\r\n"  # a header line without a colon: 400
CHUNKED_GET = b"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class LingeringClose(ServerTestCase):
    def test_clients_closing_at_the_lingering_deadline(self):
        # Each client is refused, reads nothing and closes (with a FIN, or a reset) within a
        # few milliseconds of the moment the server's lingering time ends, so that the end of
        # the stream and the timer complete in the same turn of a worker's event loop.
        for _ in range(3):
            clients = [socket.create_connection(("127.0.0.1", self.server.port), timeout=TIMEOUT)
                       for _ in range(400)]
            schedule = []
            for i, s in enumerate(clients):
                s.sendall(REFUSED)
                offset = ((i * 7) % 21 - 10) / 1000  # -10 ms to +10 ms
                schedule.append((time.monotonic() + LINGER + offset, i, s))
            for at, i, s in sorted(schedule):
                time.sleep(max(0.0, at - time.monotonic()))
                reset(s) if i % 2 else s.close()
            time.sleep(0.1)
            self.assertIsNone(self.server.proc.poll(), self.server.stderr())
        with self.connect() as c:
            self.assertEqual(c.request(get()).code, 500)
        self.assertNotIn("http: ", self.server.stderr())

    def test_lingering_follows_the_client(self):
        # The server reads on while the client still sends, and closes once it has been quiet
        # for the lingering time.
        c = self.connect()
        c.send(REFUSED)
        self.assertEqual(c.read_reply().code, 400)
        for _ in range(10):  # a second of body, well past the lingering time
            c.sock.sendall(b"x" * 1000)
            time.sleep(0.1)
        # Quiet now: the server has closed its end a little later (a send then meets a reset).
        time.sleep(LINGER + 1.0)
        with self.assertRaises(OSError):
            for _ in range(3):
                c.sock.sendall(b"y")
                time.sleep(0.05)

    def test_lingering_is_bounded_by_time(self):
        # A client that never stops sending is closed all the same, after at most 10 s.
        c = self.connect()
        c.send(REFUSED)
        self.assertEqual(c.read_reply().code, 400)
        start = time.monotonic()
        c.sock.settimeout(0.05)
        while time.monotonic() - start < MAX_LINGER + 5:
            try:
                c.sock.sendall(b"x" * 65536)
            except socket.timeout:
                pass
            except OSError:
                break
            time.sleep(0.01)
        self.assertLess(time.monotonic() - start, MAX_LINGER + 5)


def chunked(size):
    """A chunked body of `size` data bytes in one chunk, then the last chunk."""
    return b"%x\r\n" % size + b"a" * size + b"\r\n0\r\n\r\n"


class RepliesNotHeldBack(ServerTestCase):
    # Each request gets its reply within a second and the connection closes, although the
    # client sends no more.
    CLOSING = [
        ("a close token and a chunked body never sent",
         b"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: foo, close\r\nHost: h\r\n\r\n"),
        ("HTTP/1.0 and a body never sent", b"POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n"),
        ("chunk lines ended by a bare LF", CHUNKED_GET + b"3\nabc\n0\n\n"),
        ("a last chunk ended by a bare LF", CHUNKED_GET + b"3\r\nabc\r\n0\n\n"),
        ("a trailer ended by a bare LF", CHUNKED_GET + b"0\r\nT: x\n\r\n"),
    ]

    def test_replies_that_close(self):
        for name, request in self.CLOSING:
            with self.subTest(name):
                c = self.connect(timeout=1.0)
                c.send(request)
                reply = c.read_reply()
                self.assertEqual(reply.code, 500)
                self.assertTrue(c.is_closed(timeout=LINGER + 1.0))

    def test_discard_bound_is_exact(self):
        # The last chunk arrives with the body's end, in one write: the bound still holds.
        for size, kept in [(DISCARD_BOUND, True), (DISCARD_BOUND + 300, False)]:
            with self.subTest(size=size):
                c = self.connect()
                c.send(CHUNKED_GET + chunked(size) + get("/next"))
                reply = c.read_reply()
                self.assertEqual(reply.code, 500)
                self.assertEqual(reply.header("Connection"), None if kept else "close")
                if kept:
                    self.assertEqual(c.read_reply().code, 500)
                else:
                    self.assertTrue(c.is_closed())


class LargeBodies(ServerTestCase):
    """Clients still sending a body far over the discard bound get their reply."""

    SIZES_MIB = [1, 16, 64]
    TRIES = 5

    def test_node_fetch(self):
        node = shutil.which("node")
        self.assertIsNotNone(node, "node is not installed")
        script = os.path.join(HERE, "clients", "put_large.mjs")
        out = subprocess.run(
            [node, script, str(self.server.port), str(self.TRIES)] +
            [str(s) for s in self.SIZES_MIB],
            capture_output=True, text=True, timeout=240).stdout
        expected = "".join("%d 200\n" % s for s in self.SIZES_MIB for _ in range(self.TRIES))
        self.assertEqual(out, expected)

    def test_python_httpx(self):
        import httpx
        url = "http://127.0.0.1:%d/v1/state/abc/party" % self.server.port
        for mib in self.SIZES_MIB:
            body = bytes(mib * 1024 * 1024)
            for _ in range(self.TRIES):
                with self.subTest(mib=mib), httpx.Client(timeout=TIMEOUT) as client:
                    reply = client.put(url, content=body, headers={"Cookie": "uuid=abc"})
                    self.assertEqual(reply.status_code, 200)


if __name__ == "__main__":
    unittest.main()
