"""The options of every accepted connection, read from the server's own descriptor of it: no
delay, and TCP keep-alive probes after 15 s idle, 15 s apart, over IPv4 and IPv6."""

import ctypes
import errno
import os
import socket
import unittest

from harness import ServerTestCase, get

SYS_PIDFD_GETFD = 438  # the same number on every Linux architecture
libc = ctypes.CDLL(None, use_errno=True)


def address(sock_name):
    """Host and port, an IPv4 address mapped into IPv6 as the plain IPv4 one."""
    host, port = sock_name[:2]
    return (host[7:] if host.startswith("::ffff:") else host), port


def server_fd_of(pid, client):
    """A duplicate of the server's descriptor for the peer of `client`, or None."""
    pidfd = os.pidfd_open(pid)
    try:
        for name in os.listdir("/proc/%d/fd" % pid):
            try:  # the server may close a descriptor meanwhile
                if not os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:"):
                    continue
            except OSError:
                continue
            fd = libc.syscall(SYS_PIDFD_GETFD, pidfd, int(name), 0)
            if fd < 0 and ctypes.get_errno() == errno.EBADF:
                continue
            if fd < 0:
                raise unittest.SkipTest("pidfd_getfd: " + os.strerror(ctypes.get_errno()))
            s = socket.socket(fileno=fd)
            try:
                if s.type == socket.SOCK_STREAM and address(s.getpeername()) == address(client.getsockname()):
                    return s
            except OSError:
                pass
            s.close()
    finally:
        os.close(pidfd)
    return None


class AcceptedConnections(ServerTestCase):

    def check(self, family, host):
        with socket.socket(family, socket.SOCK_STREAM) as c:
            c.settimeout(5)
            c.connect((host, self.server.port))
            c.sendall(get())
            self.assertTrue(c.recv(4096).startswith(b"HTTP/1.1 "))
            s = server_fd_of(self.server.proc.pid, c)
            self.assertIsNotNone(s, "the server's end of the connection")
            with s:
                self.assertEqual(s.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY), 1)
                self.assertEqual(s.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE), 1)
                self.assertEqual(s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE), 15)
                self.assertEqual(s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL), 15)

    def test_ipv4(self):
        self.check(socket.AF_INET, "127.0.0.1")

    def test_ipv6(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        try:
            self.check(socket.AF_INET6, "::1")
        except OSError as e:
            self.skipTest("IPv6 loopback: %s" % e)


if __name__ == "__main__":
    unittest.main()
