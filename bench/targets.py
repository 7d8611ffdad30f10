#!/usr/bin/env python3
"""Reads bench/targets.tsv, what fenwarp is held to, and writes it as bench/README.md's table.

usage: bench/targets.py            the Targets table, in Markdown, to standard output
       bench/targets.py --write    the same table into bench/README.md, between its two markers
       bench/targets.py --check    exit 1 when bench/README.md's table is not targets.tsv's

Run it by hand after changing targets.tsv (--write), or to see that the two agree (--check)."""
import csv
import os
import re
import sys

bench_dir = os.path.dirname(os.path.abspath(__file__))
default_path = os.path.join(bench_dir, "targets.tsv")
readme = os.path.join(bench_dir, "README.md")
begin = "<!-- targets: written from targets.tsv by bench/targets.py --write -->"
end = "<!-- end of targets -->"


def read(path=default_path):
    """{measure: row}, in the file's order. A row's "bound" is ">=" or "<=" and its "value" a
    float where the target is a number; both are None where the target is words."""
    lines = [line for line in open(path, encoding="utf-8")
             if line.strip() and not line.startswith("#")]
    targets = {}
    for row in csv.DictReader(lines, delimiter="\t"):
        m = re.fullmatch(r"(>=|<=)\s*([0-9.]+)", row["target"])
        row["bound"], row["value"] = (m[1], float(m[2])) if m else (None, None)
        targets[row["measure"]] = row
    return targets


def met(target, value):
    """Whether a figure meets a numeric target; None where the target is words."""
    if target is None or target["bound"] is None:
        return None
    return value >= target["value"] if target["bound"] == ">=" else value <= target["value"]


def stated(target):
    """The target as the README and the pictures give it: "≥ 0.95", "≤ 19,000"."""
    sign = {">=": "≥", "<=": "≤"}
    text = target["target"]
    for ascii_sign, shown in sign.items():
        text = text.replace(ascii_sign, shown)
    # Thousands apart, as the README writes them: 19000 -> 19,000 (not 0.95 or 5.56).
    return re.sub(r"(?<![\d.])\d{4,}(?![\d.])", lambda m: f"{int(m[0]):,}", text)


def table(targets):
    rows = ["| measure | run | target | from |", "| --- | --- | --- | --- |"]
    for measure, t in targets.items():
        rows.append(f"| `{measure}` | {t['run']} | {stated(t)} {t['unit']} | {t['source']} |")
    return "\n".join(rows) + "\n"


def with_table(text, targets):
    """The README's text with the lines between the two markers replaced by the table."""
    head, found, rest = text.partition(begin + "\n")
    old, found_end, tail = rest.partition(end)
    if not found or not found_end:
        sys.exit(f"targets.py: {readme} lacks the markers {begin!r} and {end!r}")
    return head + begin + "\n" + table(targets) + end + tail


def main():
    targets = read()
    if len(sys.argv) == 1:
        sys.stdout.write(table(targets))
        return
    text = open(readme, encoding="utf-8").read()
    new = with_table(text, targets)
    if sys.argv[1:] == ["--write"]:
        if new != text:
            open(readme, "w", encoding="utf-8").write(new)
    elif sys.argv[1:] == ["--check"]:
        if new != text:
            sys.exit("targets.py: bench/README.md's Targets table differs from targets.tsv; "
                     "run bench/targets.py --write")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
