"""The process: command line, start, fatal exits and the SIGINT stop."""

import os
import re
import signal
import socket
import time
import unittest

import harness
from harness import BIN, LOG_PREFIX, Server, get, port_accepts, run_cli

USAGE = "Usage of {name}:\n  -p int\n    \tport (default 8080)\n"


def log_line(message):
    return re.compile("^" + LOG_PREFIX + re.escape(message) + r"\Z")


class PortOption(unittest.TestCase):

    def assert_serves(self, server, port):
        """The server logs "listening on PORT" first, answers there, and stops cleanly."""
        try:
            server.wait_log("listening on %d" % port)
            self.assertRegex(server.lines()[0], log_line("listening on %d" % port))
            with server.client() as c:
                self.assertEqual(c.request(get("/")).code, 500)
        finally:
            rc, err = server.stop(timeout=5)
        self.assertEqual(rc, 0, err)
        self.assertEqual(len([l for l in err.splitlines() if log_line("shut down").match(l)]),
                         1, err)

    def test_spellings_of_the_port(self):
        cases = [
            ["-p", "{port}"],
            ["-p", "{port:#x}"],
            ["-p", "0X{port:X}"],
            ["-p", "0x_{port:x}"],
            ["-p", "0o{port:o}"],
            ["-p", "0O{port:o}"],
            ["-p", "0{port:o}"],
            ["-p", "0b{port:b}"],
            ["-p", "+{port}"],
            ["-p={port}"],
            ["--p", "{port}"],
            ["--p={port}"],
            ["-p", "1", "-p", "{port}"],            # the last value counts
            ["-p", "{port}", "rest", "-p", "1"],    # parsing stops at "rest"
            ["-p", "{port}", "--", "-p", "1"],      # "--" ends the options
        ]
        for args in cases:
            with self.subTest(args=args):
                server = Server(args).start()
                self.assert_serves(server, server.port)

    def test_digit_separator(self):
        # Free ports have at least four digits, so there is room for a "_" inside.
        for split in (lambda d: d[0] + "_" + d[1:], lambda d: d[:-1] + "_" + d[-1]):
            port = harness.free_port()
            with self.subTest(value=split(str(port))):
                server = Server(["-p", split(str(port))], port=port).start()
                self.assert_serves(server, port)

    def test_default_port_8080(self):
        with socket.socket() as probe:
            try:
                probe.bind(("0.0.0.0", 8080))
            except OSError:
                self.skipTest("port 8080 is in use")
        server = Server([], port=8080)
        try:
            server.start()
        except AssertionError as e:
            if "address already in use" in str(e):
                self.skipTest("port 8080 was taken meanwhile")
            raise
        self.assert_serves(server, 8080)

    def test_port_zero_listens_on_a_system_port(self):
        server = Server(["-p", "0"], wait_ready=False).start()
        try:
            server.wait_log("listening on 0")
            self.assertIsNone(server.wait(timeout=1.0), server.stderr())
        finally:
            rc, err = server.stop()
        self.assertEqual(rc, 0, err)
        self.assertRegex(err.splitlines()[-1], log_line("shut down"))


class FatalStart(unittest.TestCase):

    def test_port_out_of_range(self):
        for value in ["-1", "65536", "70000", "-9223372036854775808", "0x10000"]:
            with self.subTest(value=value):
                rc, err = run_cli(["-p", value])
                lines = err.decode().splitlines()
                self.assertEqual(rc, 2, err)
                shown = str(int(value, 0))
                self.assertRegex(lines[0], log_line("listening on " + shown))
                self.assertEqual(lines[1], "panic: listen tcp: address %s: invalid port" % shown)

    def test_port_in_use(self):
        with socket.socket() as holder:
            holder.bind(("0.0.0.0", 0))
            holder.listen()
            port = holder.getsockname()[1]
            rc, err = run_cli(["-p", str(port)])
        lines = err.decode().splitlines()
        self.assertEqual(rc, 2, err)
        self.assertRegex(lines[0], log_line("listening on %d" % port))
        self.assertEqual(lines[1], "panic: listen tcp :%d: bind: address already in use" % port)

    def test_bad_options(self):
        cases = [
            (["-p", "abc"], 'invalid value "abc" for flag -p: parse error'),
            (["--p=abc"], 'invalid value "abc" for flag -p: parse error'),
            (["-p", ""], 'invalid value "" for flag -p: parse error'),
            (["-p", "a\tb\"c"], 'invalid value "a\\tb\\"c" for flag -p: parse error'),
            (["-p", "8__080"], 'invalid value "8__080" for flag -p: parse error'),
            (["-p", "_8080"], 'invalid value "_8080" for flag -p: parse error'),
            (["-p", "8080_"], 'invalid value "8080_" for flag -p: parse error'),
            (["-p", "0x"], 'invalid value "0x" for flag -p: parse error'),
            (["-p", "089"], 'invalid value "089" for flag -p: parse error'),
            (["-p", "80.8"], 'invalid value "80.8" for flag -p: parse error'),
            (["-p", "9223372036854775808"],
             'invalid value "9223372036854775808" for flag -p: value out of range'),
            (["-p", "-9223372036854775809"],
             'invalid value "-9223372036854775809" for flag -p: value out of range'),
            (["-p"], "flag needs an argument: -p"),
            (["-x"], "flag provided but not defined: -x"),
            (["--port=1"], "flag provided but not defined: -port"),
            (["---p"], "bad flag syntax: ---p"),
            (["-=1"], "bad flag syntax: -=1"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, err = run_cli(args)
                expected = message + "\n" + USAGE.format(name=BIN) + "panic: " + message + "\n"
                self.assertEqual(rc, 2, err)
                self.assertEqual(err.decode()[:len(expected)], expected)

    def test_invocation_name_in_usage(self):
        message = 'invalid value "abc" for flag -p: parse error'
        cases = [
            dict(),                                                     # full path
            dict(argv0="./" + os.path.basename(BIN), cwd=os.path.dirname(BIN)),
            dict(argv0="some name"),
        ]
        for kw in cases:
            name = kw.get("argv0", BIN)
            with self.subTest(name=name):
                rc, err = run_cli(["-p", "abc"], **kw)
                expected = message + "\n" + USAGE.format(name=name) + "panic: " + message + "\n"
                self.assertEqual(rc, 2, err)
                self.assertEqual(err.decode()[:len(expected)], expected)

    def test_help(self):
        for args in (["-h"], ["--help"], ["-help"], ["--h"], ["-h=1"], ["-p", "1", "-h"]):
            with self.subTest(args=args):
                rc, err = run_cli(args)
                expected = USAGE.format(name=BIN) + "panic: flag: help requested\n"
                self.assertEqual(rc, 2, err)
                self.assertEqual(err.decode()[:len(expected)], expected)


class Stop(unittest.TestCase):

    def stopped(self, server, sigs=1, bound=5.0):
        """Send SIGINT sigs times; the process must end within bound with status 0."""
        start = time.monotonic()
        for _ in range(sigs):
            server.send_signal(signal.SIGINT)
        rc = server.wait(timeout=bound)
        took = time.monotonic() - start
        rc2, err = server.stop()
        self.assertEqual(rc, 0, "exit %r after %.1fs; stderr:\n%s" % (rc2, took, err))
        shut = [l for l in err.splitlines() if log_line("shut down").match(l)]
        self.assertEqual(len(shut), 1, err)
        self.assertFalse(port_accepts(server.port))
        return err

    def test_sigint(self):
        with Server() as server:
            with server.client() as c:
                self.assertEqual(c.request(get("/")).code, 500)
            self.stopped(server)

    def test_sigint_twice(self):
        with Server() as server:
            self.stopped(server, sigs=2)

    def test_sigint_with_idle_keep_alive_connection(self):
        with Server() as server, server.client() as c:
            self.assertEqual(c.request(get("/")).code, 500)
            self.stopped(server)
            self.assertTrue(c.is_closed())

    def test_sigint_during_a_head(self):
        with Server() as server, server.client() as c:
            c.send(b"GET / HTTP/1.1\r\nHost: x\r\nX-Part")
            time.sleep(0.2)
            self.stopped(server)
            self.assertTrue(c.is_closed())

    def test_sigterm_is_not_handled(self):
        with Server() as server:
            server.send_signal(signal.SIGTERM)
            rc = server.wait()
            _, err = server.stop()
            self.assertEqual(rc, -signal.SIGTERM, err)
            self.assertNotIn("shut down", err)


if __name__ == "__main__":
    unittest.main()
