#!/usr/bin/env python3
"""HAProxy's view of the servers of its backend "fenwarp", read from its stats socket.

usage: haproxy_stats.py STATS_SOCKET
prints one line per server: name, status, check status, check code (- for none), sessions"""
import csv
import socket
import sys


def servers(stats_socket):
    """The stats rows of the servers of the backend "fenwarp", by server name."""
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(5)
    s.connect(stats_socket)
    s.sendall(b"show stat\n")
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    rows = csv.DictReader(data.decode().lstrip("# ").splitlines())
    return {r["svname"]: r for r in rows
            if r["pxname"] == "fenwarp" and r["svname"] not in ("FRONTEND", "BACKEND")}


if __name__ == "__main__":
    for name, r in servers(sys.argv[1]).items():
        print(name, r["status"], r["check_status"], r["check_code"] or "-", r["scur"])
