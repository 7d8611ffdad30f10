#!/usr/bin/env python3
"""Sums the reports of several wsload processes (PREFIX.J.out, PREFIX.J.hist) into one.

usage: ws_merge.py NAME PREFIX PROCS CPU_TICKS CLK_TCK [HOLD_TICKS HOLD_S RSS_AFTER_KIB AFTER_S]

HOLD_TICKS is the server's CPU time over HOLD_S seconds of the hold, when every feed was up and
got one frame a second; RSS_AFTER_KIB its resident memory AFTER_S seconds after the feeds closed
(negative: not sampled)."""
import sys


def read_report(path):
    out = {}
    for line in open(path):
        k, _, v = line.strip().partition("=")
        if v:
            out[k] = float(v)
    return out


def read_hist(path, hist):
    peak = 0
    for line in open(path):
        a, b = line.split()
        if a == "max_us":
            peak = int(b)
        else:
            hist[int(a)] = hist.get(int(a), 0) + int(b)
    return peak


def percentile(hist, p):
    total = sum(hist.values())
    if total == 0:
        return 0.0
    rank = int(p / 100 * (total - 1)) + 1
    seen = 0
    for bucket in sorted(hist):
        seen += hist[bucket]
        if seen >= rank:
            return (bucket + 50) / 1000  # bucket midpoint, in ms
    return 0.0


def main():
    name, prefix, procs, ticks, clk = sys.argv[1:6]
    hold_ticks, hold_s, rss_after, after_s = (sys.argv[6:10] + ["0", "0", "-1", "0"])[:4]
    reports = [read_report(f"{prefix}.{j}.out") for j in range(int(procs))]
    hist, peak = {}, 0
    for j in range(int(procs)):
        peak = max(peak, read_hist(f"{prefix}.{j}.hist", hist))

    def total(k):
        return int(sum(r.get(k, 0) for r in reports))

    made = total("conns_made")
    before = min(r["rss_before"] for r in reports)
    during = max(r["rss_hold"] for r in reports)
    print(f"server={name}")
    for k in ("conns_wanted", "conns_made", "connect_failed", "handshake_failed", "dropped",
              "never_started", "frames", "short_conns"):
        print(f"{k}={total(k)}")
    print(f"min_frames_per_conn={int(min(r['min_frames_per_conn'] for r in reports))}")
    print(f"gap_p50_ms={percentile(hist, 50):.1f}")
    print(f"gap_p99_ms={percentile(hist, 99):.1f}")
    print(f"gap_max_ms={peak / 1000:.1f}")
    if before >= 0:  # sampled only when the clients were given the server's pid
        print(f"rss_before_kib={before / 1024:.0f}")
        print(f"rss_hold_kib={during / 1024:.0f}")
        if made:
            print(f"rss_bytes_per_conn={(during - before) / made:.0f}")
    print(f"server_cpu_s={int(ticks) / int(clk):.2f}")
    if float(hold_s) > 0 and made:
        hold_cpu = int(hold_ticks) / int(clk)
        print(f"hold_cpu_s={hold_cpu:.2f} over {float(hold_s):.1f} s")
        print(f"hold_us_per_frame={hold_cpu / (made * float(hold_s)) * 1e6:.1f}")
    if float(rss_after) >= 0 and before >= 0:
        grown = during - before
        left = float(rss_after) * 1024 - before
        print(f"rss_after_close_kib={float(rss_after):.0f} ({after_s} s after)")
        if grown > 0:
            print(f"growth_left_after_close={left / grown * 100:.0f}%")
    print(f"client_cpu_s={sum(r.get('client_cpu_s', 0) for r in reports):.2f}")
    print()


if __name__ == "__main__":
    main()
