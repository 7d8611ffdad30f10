#!/usr/bin/python3
"""Draws the pictures of bench/README.md from the benchmarks' own result tables.

usage: bench/plot.py                                every picture, into bench/img/
       bench/plot.py http RESULTS.tsv... --out PNG  per-core rate, from http.sh's raw results
       bench/plot.py standing [TSV] --out PNG       bytes per idle connection and per feed

With no arguments: bench/img/http.png from bench/results/http-*.tsv (skipped while there is
none) and bench/img/standing.png from bench/standing.tsv. A results file's head says whether it
holds runs of http.sh --close (a new connection per request) or keep-alive runs (in files
without one: "close" in the name). Several files of one kind are pooled, each round compared
only with the rounds of its own file. Each picture names the commit of the fenwarp build that
gave its figures (from the results' heads, standing.tsv's commit column), and draws the targets
of bench/targets.tsv.

Runs with Debian's Python and python3-matplotlib (bench/setup installs it)."""
import argparse
import csv
import glob
import os
import statistics
import sys

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit("plot.py: no matplotlib here; run bench/setup, and this script with /usr/bin/python3")

bench_dir = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, bench_dir)
sys.dont_write_bytecode = True  # no compiled copy of http_table left in the tree
import http_table  # noqa: E402  (beside this script)
import targets  # noqa: E402

colors = {"fenwarp": "#1f5fa8", "baseline": "#8fb3dd", "nginx": "#3a8a3f", "floor": "#9a9a9a",
          "feed floor": "#9a9a9a"}
other_color = "#d08a2b"
path_names = {"state-200": "PUT 200", "state-404": "404", "nocookie-303": "303, no cookie"}
titles = {"keep-alive": "Keep-alive connections",
          "close": "A new connection per request (http.sh --close)"}
measure_titles = {"idle-keepalive-bytes": "Resident bytes per idle keep-alive connection",
                  "feed-bytes": "Resident bytes per WebSocket feed"}


def kind_of(path):
    return http_table.header(path)["connections"]


def builds(paths):
    """The fenwarp builds whose runs the files hold: "fenwarp at 74d3cd2", one per commit."""
    seen = {}
    for path in paths:
        commits = http_table.header(path)["commit"]
        named = [f"{s} at {c}" for s, c in commits.items()]
        for build in named or ["fenwarp's commit not recorded"]:
            seen.setdefault(build, None)
    return ", ".join(seen)


def pooled_runs(paths):
    """http.sh's runs of several files in one table, the rounds of each file numbered apart."""
    runs = {}
    for i, path in enumerate(paths):
        for key, rows in http_table.parse(path).items():
            for r in rows:
                runs.setdefault(key, []).append(dict(r, round=i * 100000 + r["round"]))
    return runs


def core_rates(rows):
    """Requests per server CPU-second of each run."""
    return [1e6 / r["cpu"] for r in rows if r["cpu"] > 0]


def settings_of(runs):
    paths = [p for p in path_names if any(k[1] == p and k[0] != "floor" for k in runs)]
    return [(p, c) for c in sorted({k[2] for k in runs}) for p in paths]


def server_runs(runs, server, path, conns):
    if server == "floor":
        return http_table.floor_runs(runs, path, conns)
    return runs.get((server, path, conns))


def ratio_label(runs, other, path, conns, target):
    """fenwarp's per-core rate over the other's: the median of the per-round ratios, and whether
    it meets its target (None where it has none)."""
    ratios = http_table.per_round_core_ratios(runs.get(("fenwarp", path, conns)),
                                              server_runs(runs, other, path, conns))
    if not ratios:
        return None
    value = round(statistics.median(ratios), 2)
    return f"{value:.2f}× {other}", targets.met(target, value)


def draw_rates(ax, kind, runs, files):
    servers = [s for s in ("fenwarp", "nginx", "floor", "baseline")
               if any(k[0] == s for k in runs)]
    settings = settings_of(runs)
    width = 0.8 / len(servers)
    top = 0
    for j, server in enumerate(servers):
        for i, (path, conns) in enumerate(settings):
            rates = core_rates(server_runs(runs, server, path, conns) or [])
            if not rates:
                continue
            mid = statistics.median(rates) / 1000
            x = i - 0.4 + width * (j + 0.5)
            ax.bar(x, mid, width * 0.92, color=colors[server],
                   label=server if i == 0 else None)
            ax.errorbar(x, mid, yerr=[[mid - min(rates) / 1000], [max(rates) / 1000 - mid]],
                        color="#333333", capsize=2, linewidth=0.8)
            top = max(top, max(rates) / 1000)
    others = [o for o in ("nginx", "floor") if any(k[0] == o for k in runs)]
    goals = {o: http_table.rate_target(kind, o) for o in others}
    for i, (path, conns) in enumerate(settings):
        lines = [ratio_label(runs, other, path, conns, goals[other]) for other in others]
        y = top * 1.04
        for text, met in reversed([l for l in lines if l]):
            color = {True: "#1a7f37", False: "#cf222e", None: "#444444"}[met]
            ax.text(i, y, text, ha="center", va="bottom", fontsize=8.5, color=color,
                    fontweight="bold" if met is not None else "normal")
            y += top * 0.065
    ax.set_ylim(0, top * 1.22)
    ax.set_xticks(range(len(settings)))
    ax.set_xticklabels([f"{path_names[p]}\n{c} connections" for p, c in settings])
    ax.set_ylabel("requests per server CPU-second\n(thousands)")
    rounds = len({r["round"] for rows in runs.values() for r in rows})
    stated = ", ".join(f"{targets.stated(t)}× {o}" for o, t in goals.items() if t)
    ax.set_title(f"{titles[kind]}, {builds(files)}\ntargets: fenwarp {stated or 'none'}",
                 loc="left", fontsize=11)
    ax.annotate(f"{', '.join(shown(f) for f in files)}: {rounds} rounds", (0, 0), (0, -36),
                xycoords="axes fraction", textcoords="offset points", fontsize=7.5,
                color="#555555", va="top")
    ax.legend(loc="lower right", bbox_to_anchor=(1, 1), fontsize=8.5, ncols=len(servers),
              frameon=False)
    ax.spines[["top", "right"]].set_visible(False)
    ax.grid(axis="y", color="#e5e5e5")
    ax.set_axisbelow(True)


def plot_http(files, out):
    kinds = {}
    for f in files:
        kinds.setdefault(kind_of(f), []).append(f)
    order = [k for k in ("keep-alive", "close") if k in kinds]
    height = 4.3 * len(order)
    fig, axes = plt.subplots(len(order), 1, figsize=(10, height), squeeze=False)
    for ax, kind in zip(axes[:, 0], order):
        draw_rates(ax, kind, pooled_runs(kinds[kind]), kinds[kind])
    fig.text(0.01, 0.01, "Bars: the median of the rounds; whiskers: the lowest and the highest "
             "round. Labels: fenwarp's per-core rate over the other's, the median of the "
             "rounds;\nthose with a target in colour, green where it is met, red where it is not "
             "(bench/targets.tsv).",
             fontsize=7.5, color="#555555")
    # Room at the foot for the note above and the last panel's source line.
    fig.tight_layout(rect=(0, 0.55 / height, 1, 1), h_pad=3)
    save(fig, out)


def read_standing(path):
    """The hand-kept figures: {measure: [(server, bytes, commit)]}, in the file's order."""
    lines = [line for line in open(path) if line.strip() and not line.startswith("#")]
    measures = {}
    for row in csv.DictReader(lines, delimiter="\t"):
        measures.setdefault(row["measure"], []).append(
            (row["server"], float(row["bytes"]), row["commit"]))
    return measures


def draw_bytes(ax, measure, figures):
    """Horizontal bars with their values. With a target, the scale ends at 1.5 times it, so that
    the servers near it can be told apart; a bar past the end is cut there and says so."""
    bars = [(s, v) for s, v, _ in figures]
    goal = targets.read().get(measure)
    target = goal["value"] if goal and goal["bound"] == "<=" else None
    end = 1.5 * target if target else 1.1 * max(v for _, v in bars)
    y = range(len(bars))
    ax.barh(y, [min(v, end) for _, v in bars],
            color=[colors.get(s, other_color) for s, _ in bars], height=0.6)
    # Values inside their bars, clear of the target's line; a bar too short for it gets it after.
    for i, (_, v) in enumerate(bars):
        if v > end:
            ax.text(end * 0.98, i, f"{v:,.0f} →", va="center", ha="right", fontsize=9,
                    color="white", fontweight="bold")
        elif v > 0.2 * end:
            ax.text(v - end * 0.015, i, f"{v:,.0f}", va="center", ha="right", fontsize=9,
                    color="white", fontweight="bold")
        else:
            ax.text(v + end * 0.015, i, f"{v:,.0f}", va="center", fontsize=9)
    if target:
        ax.axvline(target, color="#cf222e", linestyle="--", linewidth=1)
        ax.text(target + end * 0.015, -0.55, f"target ≤ {target:,.0f}", color="#cf222e",
                fontsize=8.5, va="center")
    ax.set_yticks(y)
    ax.set_yticklabels([s for s, _ in bars])
    ax.set_ylim(len(bars) - 0.5, -0.85)
    ax.set_xlim(0, end)
    commits = ", ".join(c for s, _, c in figures if s == "fenwarp" and c != "-")
    build = f"fenwarp at {commits}" if commits else "fenwarp's commit not recorded"
    ax.set_title(f"{measure_titles.get(measure, measure)}\n({build})", loc="left", fontsize=11)
    ax.spines[["top", "right"]].set_visible(False)


def plot_standing(path, out):
    measures = read_standing(path)
    fig, axes = plt.subplots(1, len(measures), figsize=(5.2 * len(measures), 2.6), squeeze=False)
    for ax, (measure, figures) in zip(axes[0], measures.items()):
        draw_bytes(ax, measure, figures)
    fig.text(0.01, 0.01, f"Figures from {shown(path)}, targets from {shown(targets.default_path)}; "
             "fewer bytes are better; → a bar cut at the scale's end.", fontsize=7.5,
             color="#555555")
    fig.tight_layout(rect=(0, 0.05, 1, 1), w_pad=3)
    save(fig, out)


def shown(path):
    """A file's name as the pictures give it: from the repository's top when it is inside."""
    path = os.path.abspath(path)
    top = os.path.dirname(bench_dir)
    return os.path.relpath(path, top) if path.startswith(top + os.sep) else path


def save(fig, out):
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    fig.savefig(out, dpi=110)
    plt.close(fig)
    print(f"plot.py: wrote {shown(out)}", file=sys.stderr)


def plot_all():
    img = os.path.join(bench_dir, "img")
    results = sorted(glob.glob(os.path.join(bench_dir, "results", "http-*.tsv")))
    if results:
        plot_http(results, os.path.join(img, "http.png"))
    else:
        print("plot.py: no bench/results/http-*.tsv yet; http.png not drawn", file=sys.stderr)
    plot_standing(os.path.join(bench_dir, "standing.tsv"), os.path.join(img, "standing.png"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="what")
    http = sub.add_parser("http", help="per-core rate from http.sh's raw result files")
    http.add_argument("files", nargs="+")
    http.add_argument("--out", required=True)
    standing = sub.add_parser("standing", help="bytes per idle connection and per feed")
    standing.add_argument("file", nargs="?", default=os.path.join(bench_dir, "standing.tsv"))
    standing.add_argument("--out", required=True)
    args = parser.parse_args()
    if args.what == "http":
        plot_http(args.files, args.out)
    elif args.what == "standing":
        plot_standing(args.file, args.out)
    else:
        plot_all()


if __name__ == "__main__":
    main()
