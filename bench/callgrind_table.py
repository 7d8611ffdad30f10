#!/usr/bin/env python3
"""Reads `callgrind_annotate --threshold=100 [--inclusive=yes]` on stdin and prints instructions
per request: the program's total, then the TOP functions.

usage: callgrind_annotate ... | callgrind_table.py REQUESTS [TOP]
Lines that hold (nearly) the whole program are the threads' entry frames, which callgrind
charges with the counts of the stack that was live when the counters were zeroed; they are left
out.
"""
import re
import sys

LINE = re.compile(r"^\s*([0-9,]+)\s+\(\s*([0-9.]+)%\)\s+(.*)$")


def short(where):
    name = re.sub(r"^[^:]*?:(?=[^:])", "", where, count=1)  # the file before the function
    name = re.sub(r" \[[^\]]*\]$", "", name)                  # the object file
    name = re.sub(r"\(fenwarp::.*?::_Z\w+\.Frame\*\)", "", name)
    return name[:120]


def main(requests, top):
    shown = 0
    for line in sys.stdin:
        m = LINE.match(line)
        if not m:
            continue
        ir, pct, where = int(m.group(1).replace(",", "")), float(m.group(2)), m.group(3)
        if "PROGRAM TOTALS" in where:
            print(f"  {ir / requests:9,.0f}  instructions per request in all")
            continue
        if pct >= 99.0 or shown == top:
            continue  # read on: a closed pipe would fail the command that feeds it
        print(f"  {ir / requests:9,.0f}  {short(where)}")
        shown += 1


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 30)
