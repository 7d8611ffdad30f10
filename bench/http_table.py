#!/usr/bin/env python3
"""Summarises http.sh's raw results: medians over rounds per server, path and connection count,
and the ratios fenwarp/nginx, fenwarp/floor and fenwarp/baseline (an older fenwarp build); then
the per-core rate (requests per server CPU-second) as the median and range of the ratios taken
round by round, beside the targets of bench/targets.tsv.

The input starts with http.sh's head, "# commit SERVER COMMIT" for each fenwarp build and
"# connections close" or "keep-alive"; then one line per run: round server path conns cpu_ticks
clk_tck key=value... (wrk's RESULT line)."""
import os
import statistics
import sys
from collections import defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no compiled copy of targets.py left in the tree
import targets  # noqa: E402  (beside this script)


def header(path):
    """The head of a results file: {"commit": {server: commit}, "connections": "close" or
    "keep-alive"}. Files from before http.sh wrote the head have no commit; whether their
    requests each had a connection of their own is told by "close" in the file's name."""
    head = {"commit": {}, "connections": None}
    for line in open(path):
        f = line.split()
        if f[:2] == ["#", "commit"] and len(f) >= 4:
            head["commit"][f[2]] = f[3]
        elif f[:2] == ["#", "connections"] and len(f) >= 3:
            head["connections"] = f[2]
    if head["connections"] is None:
        head["connections"] = "close" if "close" in os.path.basename(path) else "keep-alive"
    return head


def rate_target(connections, other):
    """The target of fenwarp's per-core rate over the other server's, or None."""
    prefix = "close" if connections == "close" else "keepalive"
    return targets.read().get(f"{prefix}-rate-{other}")


def p99_target(connections):
    return targets.read().get(f"{'close' if connections == 'close' else 'keepalive'}-p99-nginx")


def parse(path):
    runs = defaultdict(list)
    for line in open(path):
        f = line.split()
        if len(f) < 7 or line.startswith("#"):
            continue
        rnd, server, wpath, conns, ticks, clk = f[:6]
        kv = dict(x.split("=", 1) for x in f[6:])
        reqs = int(kv["requests"])
        errors = sum(int(kv[k]) for k in ("err_connect", "err_read", "err_write", "err_timeout"))
        # A status outside 2xx/3xx is expected on the 404 path only.
        if wpath != "state-404":
            errors += int(kv["non2xx3xx"])
        runs[(server, wpath, int(conns))].append({
            "round": int(rnd),
            "rps": reqs / (int(kv["duration_us"]) / 1e6),
            "p50": int(kv["p50_us"]) / 1000,
            "p99": int(kv["p99_us"]) / 1000,
            "cpu": int(ticks) * 1e6 / int(clk) / max(reqs, 1),
            "errors": errors,
        })
    return runs


def floor_runs(runs, path, conns):
    """The floor's runs to compare a path with. The floor answers every path alike: each path is
    compared with the floor's run on it, or, in results from before the floor ran on every path,
    with its one run."""
    floor_paths = {k[1] for k in runs if k[0] == "floor"}
    if path not in floor_paths:
        path = next(iter(floor_paths), None)
    return runs.get(("floor", path, conns))


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def main():
    runs = parse(sys.argv[1])
    head = header(sys.argv[1])
    builds = (", ".join(f"{s} at {c}" for s, c in head["commit"].items())
              or "fenwarp's commit not recorded")
    kind = ("a new connection per request" if head["connections"] == "close"
            else "kept-alive connections")
    print(f"{builds}; {kind}")
    paths = sorted({k[1] for k in runs if k[0] != "floor"}, key=["state-200", "state-404", "nocookie-303"].index)
    conns = sorted({k[2] for k in runs})
    print(f"{'server':8} {'path':13} {'conns':>5} {'req/s':>10} {'p50 ms':>7} {'p99 ms':>7} "
          f"{'CPU us/req':>10} {'errors':>6} {'rounds':>6}")
    for c in conns:
        for p in paths:
            for s in ("fenwarp", "baseline", "nginx", "floor"):
                r = floor_runs(runs, p, c) if s == "floor" else runs.get((s, p, c))
                if not r:
                    continue
                print(f"{s:8} {p:13} {c:5} {median(r, 'rps'):10.0f} {median(r, 'p50'):7.3f} "
                      f"{median(r, 'p99'):7.3f} {median(r, 'cpu'):10.2f} "
                      f"{sum(x['errors'] for x in r):6} {len(r):6}")
    if not any(k[0] == "fenwarp" for k in runs):
        return
    print()
    print(f"{'path':13} {'conns':>5} {'rps f/nginx':>11} {'p99 f/nginx':>11} {'cpu f/nginx':>11} "
          f"{'rps f/floor':>11} {'rps f/base':>11} {'p99 f/base':>11} {'cpu f/base':>11}")
    for c in conns:
        for p in paths:
            f = runs.get(("fenwarp", p, c))
            n = runs.get(("nginx", p, c))
            fl = floor_runs(runs, p, c)
            b = runs.get(("baseline", p, c))
            if not f:
                continue
            cols = []
            for other, key in ((n, "rps"), (n, "p99"), (n, "cpu"), (fl, "rps"), (b, "rps"),
                               (b, "p99"), (b, "cpu")):
                cols.append(f"{median(f, key) / median(other, key):11.2f}" if other else f"{'-':>11}")
            print(f"{p:13} {c:5} " + " ".join(cols))
    print()
    print("per-core rate (requests per server CPU-second), fenwarp / other, per-round ratios:")
    goals = {o: rate_target(head["connections"], o) for o in ("nginx", "floor")}
    p99_goal = p99_target(head["connections"])
    stated = [f"{m} {targets.stated(t)}" for m, t in
              [(f"f/{o}", goals[o]) for o in goals] + [("p99 f/nginx", p99_goal)] if t]
    print("targets (bench/targets.tsv): " + (", ".join(stated) or "none"))
    print(f"{'path':13} {'conns':>5} {'f/nginx median':>15} {'range':>11} {'f/floor median':>15} "
          f"{'range':>11} {'f/base median':>14} {'range':>11}  targets")
    for c in conns:
        for p in paths:
            f = runs.get(("fenwarp", p, c))
            if not f:
                continue
            cols, missed = [], []
            for name, other in (("nginx", runs.get(("nginx", p, c))),
                                ("floor", floor_runs(runs, p, c)),
                                ("baseline", runs.get(("baseline", p, c)))):
                ratios = per_round_core_ratios(f, other)
                if ratios:
                    cols.append(f"{statistics.median(ratios):15.2f} "
                                f"{min(ratios):5.2f}-{max(ratios):<5.2f}")
                    if targets.met(goals.get(name), round(statistics.median(ratios), 2)) is False:
                        missed.append(f"f/{name}")
                else:
                    cols.append(f"{'-':>15} {'-':>11}")
            n = runs.get(("nginx", p, c))
            if n and targets.met(p99_goal, round(median(f, "p99") / median(n, "p99"), 2)) is False:
                missed.append("p99 f/nginx")
            verdict = "missed: " + ", ".join(missed) if missed else "met"
            print(f"{p:13} {c:5} " + " ".join(cols) + f"  {verdict}")


def per_round_core_ratios(f, other):
    """fenwarp's requests per CPU-second over the other's, for each round both ran in."""
    if not other:
        return []
    theirs = {r["round"]: r["cpu"] for r in other}
    return [theirs[r["round"]] / r["cpu"] for r in f if r["round"] in theirs and r["cpu"] > 0]


if __name__ == "__main__":
    main()
