"""Running out of descriptors: with the server's open-files limit lowered and every descriptor
taken by held connections, new connections wait while the accept error is logged and retried
with a doubling pause; once descriptors are freed, the server accepts again."""

import os
import re
import select
import shutil
import subprocess
import time
import unittest

from expected import STATIC_BODY
from harness import LOG_PREFIX, Server, get

RETRY = re.compile("^" + LOG_PREFIX + r"http: Accept error: .+; retrying in (\d+ms|1s)\Z")
PAUSES = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"]


def answered(client, timeout):
    """Whether a reply to what was sent on client begins to arrive within the timeout."""
    return bool(select.select([client.sock], [], [], timeout)[0])


@unittest.skipIf(shutil.which("prlimit") is None, "prlimit (util-linux) is not installed")
class DescriptorLimit(unittest.TestCase):

    def setUp(self):
        self.server = Server()
        self.server.start()
        self.addCleanup(self.server.stop)
        # Let the workers set up their own descriptors before the limit is counted.
        for _ in range(32):
            with self.server.client() as c:
                self.assertEqual(c.request(get("/")).body, STATIC_BODY)
        self.held = []
        self.addCleanup(self.close_held)
        self.settle_descriptors()

    def settle_descriptors(self):
        """Waits until the server has closed its end of every connection above, so that its
        only socket is the listener: one closed later, in the middle of a pause, would free a
        descriptor and restart the pauses."""
        path = "/proc/%d/fd" % self.server.proc.pid
        end = time.monotonic() + 10
        while time.monotonic() < end:
            sockets = 0
            for fd in os.listdir(path):
                try:
                    sockets += os.readlink(os.path.join(path, fd)).startswith("socket:")
                except FileNotFoundError:
                    pass  # closed while listed
            if sockets == 1:
                return
            time.sleep(0.01)
        self.fail("the server still has connections open from the set-up")

    def close_held(self):
        for c in self.held:
            c.close()
        self.held = []

    def test_accept_waits_and_resumes(self):
        pid = self.server.proc.pid
        in_use = len(os.listdir("/proc/%d/fd" % pid))
        limit = max(64, in_use + 16)
        subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:%d" % (limit, limit)],
                       check=True, timeout=10)

        # Each held connection is answered until the server can accept no more.
        waiting = None
        start = self.server.mark()
        for _ in range(limit + 1):
            c = self.server.client()
            self.held.append(c)
            c.send(get("/"))
            if not answered(c, 2.0):
                waiting = c
                break
            self.assertEqual(c.read_reply().body, STATIC_BODY)
        self.assertIsNotNone(waiting, "every connection was accepted under a limit of %d" % limit)

        # The accept error is retried with pauses that double up to one second.
        self.server.wait_line(r"retrying in 1s\Z", since=start, timeout=10)
        self.server.wait_line(r"retrying in 1s\Z", since=self.server.mark(), timeout=5)
        # Near the limit an accept can fail while a descriptor is still free: the kernel gives
        # every woken worker's accept a descriptor before it looks for a connection, and an
        # accept that finds none gives it back a moment later. The next accept's success then
        # rightly starts the pauses again; the last sequence is the one at the limit.
        pauses = [RETRY.match(line).group(1) for line in self.server.lines(start)
                  if RETRY.match(line)]
        pauses = pauses[len(pauses) - 1 - pauses[::-1].index(PAUSES[0]):]
        self.assertEqual(pauses[:len(PAUSES)], PAUSES, self.server.lines(start))
        self.assertEqual(set(pauses[len(PAUSES):]) - {"1s"}, set())
        for line in self.server.lines(start):
            if "Accept error" in line:
                self.assertRegex(line, RETRY)

        # With descriptors free again, the waiting connection and new ones are served.
        self.held.remove(waiting)
        self.close_held()
        self.held.append(waiting)
        self.assertEqual(waiting.read_reply().body, STATIC_BODY)
        with self.server.client() as c:
            self.assertEqual(c.request(get("/")).body, STATIC_BODY)
        self.assertIsNone(self.server.proc.poll())


if __name__ == "__main__":
    unittest.main()
