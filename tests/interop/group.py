"""A program started in a process group of its own, so that stopping it ends everything it
started too (the browser under its driver, esbuild under Vite); its output goes to a file.

A group outside the terminal's process group gets no Ctrl-C: the groups still running when the
test ends, by an error, an interrupt or SIGTERM, are ended on the way out, and then the folder
WORK, where the tests keep their files, is removed."""

import atexit
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

WORK = tempfile.mkdtemp(prefix="fenwarp-interop-")
_running = set()   # the leaders of the groups started and not ended yet


def watch(proc):
    """Have the group that proc leads ended when the test ends, if it has not been by then."""
    _running.add(proc)
    return proc


@atexit.register
def _end_all():
    for proc in list(_running):
        end_group(proc)
    shutil.rmtree(WORK, ignore_errors=True)


# SIGTERM ends the test as Ctrl-C does (unittest goes on after other exceptions).
signal.signal(signal.SIGTERM, signal.default_int_handler)


def end_group(proc, grace=3.0):
    """End the process proc leads and every process left in its group: SIGTERM, then SIGKILL
    after the grace period."""
    _running.discard(proc)
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 10.0)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + wait
        try:
            proc.wait(wait)
        except subprocess.TimeoutExpired:
            continue
        while time.monotonic() < deadline:
            if not runs_in_group(proc.pid):
                return
            time.sleep(0.05)


def runs_in_group(pgid):
    """Whether a process of the group still runs. One that has ended but waits to be reaped
    by init (a zombie) counts as gone."""
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    if not os.path.isdir("/proc"):
        return True
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                # After the name in parentheses: state, parent, process group.
                state, _, group = f.read().rsplit(")", 1)[1].split()[:3]
        except (OSError, IndexError, ValueError):
            continue   # gone meanwhile
        if int(group) == pgid and state != "Z":
            return True
    return False


class Group:
    """One program and its process group; stop() is safe to call more than once, and a with
    block calls it on the way out."""

    def __init__(self, args, log_path, **popen):
        self.args = args
        self.log_path = log_path
        self.popen = popen
        self.proc = None

    def start(self):
        with open(self.log_path, "wb") as log:
            self.proc = watch(subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=log,
                                               stderr=subprocess.STDOUT, start_new_session=True,
                                               **self.popen))
        return self

    def wait_accepting(self, port, timeout):
        """Wait until the program accepts connections on the loopback port; False if it exits
        first or the time runs out."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self):
        if self.proc:
            end_group(self.proc)
            self.proc = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def output(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "backslashreplace")[-4000:]
        except OSError:
            return ""
