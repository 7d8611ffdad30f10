#!/usr/bin/env python3
"""Prints heap.sh's heaptrack difference as bytes per connection, one line per allocation site.

Input: the output of `heaptrack_print -d ... -m 0 -l 1` (unmerged backtraces of the memory left
unfreed), and the number of connections the difference stands for. Each site is shown by the
first frames above the allocator, with their source lines.
"""
import re
import sys

# Frames of the allocators themselves; the site is the first frame above them.
PLUMBING = re.compile(
    r"^(std::__new_allocator|std::allocator|std::allocator_traits|std::_Vector_base|"
    r"boost::asio::aligned_new|boost::asio::detail::thread_info_base::allocate|"
    r"void\* boost::asio::detail::thread_info_base::allocate|operator new|"
    r"boost::asio::detail::hook_allocator|void\* boost_asio_handler_alloc_helpers|"
    r"boost::asio::detail::recycling_allocator|std::__cxx11::basic_string<>::_M_create|"
    r"std::__cxx11::basic_string<>::_M_mutate|std::__cxx11::basic_string<>::_M_append|"
    r"boost::asio::detail::awaitable_frame_base<>::operator new)")
UNITS = {"B": 1, "K": 1e3, "M": 1e6, "G": 1e9}


def parse(path):
    sites, current = [], None
    for line in open(path):
        line = line.rstrip("\n")
        m = re.match(r"^([0-9.]+)([BKMG]?) leaked over (-?\d+) calls from", line)
        if m:
            current = {"bytes": float(m.group(1)) * UNITS.get(m.group(2) or "B", 1),
                       "calls": int(m.group(3)), "frames": []}
            sites.append(current)
            continue
        if current is None or not line.startswith("  "):
            current = None if line and not line.startswith(" ") else current
            continue
        text = line.strip()
        if text.startswith("at "):
            if current["frames"]:
                current["frames"][-1][1] = text[3:]
        elif not text.startswith("in "):
            current["frames"].append([text, ""])
    return sites


def describe(frames, depth=3):
    picked = []
    for name, where in frames:
        if not picked and PLUMBING.match(name):
            continue
        short = re.sub(r"\(.*", "", name)
        if where and ("/lib/" in where or "/cmd/" in where):
            short += " [" + re.sub(r".*/((lib|cmd)/)", r"\1", where) + "]"
        picked.append(short)
        if len(picked) == depth:
            break
    return " <- ".join(picked)


def main(path, conns):
    sites = parse(path)
    total = sum(s["bytes"] for s in sites) / conns
    print(f"heap per idle connection: {total:,.0f} bytes")
    print("| bytes/conn | allocations/conn | site (innermost first) |")
    print("| ---: | ---: | --- |")
    for s in sorted(sites, key=lambda s: -s["bytes"]):
        if abs(s["bytes"]) / conns < 1:
            continue
        print(f"| {s['bytes'] / conns:,.0f} | {s['calls'] / conns:.2f} | {describe(s['frames'])} |")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
