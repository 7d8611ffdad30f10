#!/usr/bin/env python3
"""Prints idle.sh's results as a Markdown table, after the commits of the fenwarp builds in it.

The input starts with "# commit SERVER COMMIT" for each fenwarp build; then each line: server
conns requests_per_conn idle_conns failed dropped idle_rss idle_anon hold_rss hold_anon
after_rss after_anon after_last_change_s request_phase_s (memory in KiB).
Bytes per connection are the growth from the idle sample to the hold sample over the idle
connections; "left" is the share of that growth still resident at the last sample after close.
"""
import sys


def per_conn(hold, idle, n):
    return f"{(hold - idle) * 1024 / n:,.0f}" if n else "-"


def left(after, idle, hold):
    growth = hold - idle
    return f"{(after - idle) / growth * 100:.0f} %" if growth > 0 else "-"


def main(path):
    lines = [line for line in open(path) if line.strip()]
    commits = [line.split()[2:4] for line in lines if line.startswith("# commit ")]
    print("; ".join(f"{s} at {c}" for s, c in commits) or "fenwarp's commit not recorded")
    print()
    rows = [line.split() for line in lines if not line.startswith("#")]
    print("| server | conns | requests each | idle / failed / dropped | idle KiB (all / anon) "
          "| hold KiB | bytes/conn (all) | bytes/conn (anon) | after close KiB "
          "| growth left (all / anon) | last change after close |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for r in rows:
        name, n, req, made, failed, dropped = r[0], int(r[1]), int(r[2]), int(r[3]), r[4], r[5]
        ir, ia, hr, ha, ar, aa = (int(x) for x in r[6:12])
        change = r[12]
        print(f"| {name} | {n:,} | {req} | {made:,} / {failed} / {dropped} | {ir:,} / {ia:,} "
              f"| {hr:,} / {ha:,} | {per_conn(hr, ir, made)} | {per_conn(ha, ia, made)} "
              f"| {ar:,} / {aa:,} | {left(ar, ir, hr)} / {left(aa, ia, ha)} | {change} s |")


if __name__ == "__main__":
    main(sys.argv[1])
