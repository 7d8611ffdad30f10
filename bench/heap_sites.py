#!/usr/bin/env python3
"""Prints heaptrack's findings per connection or per request, one line per allocation site.

usage: heap_sites.py LEAKS CONNS       bytes left unfreed per connection (heap.sh): LEAKS is
                                       `heaptrack_print -d ... -m 0 -l 1` of the difference
       heap_sites.py --calls ALLOCS N  allocation calls per request (reqcost.sh): ALLOCS is
                                       `heaptrack_print -m 0 -a 1`, N the requests served
Each site is shown by the first frames above the allocator, with their source lines. Blocks that
Asio hands out again from its per-thread cache call no allocation function and are not counted.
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
        m = re.match(r"^(-?[0-9.]+)([BKMG]?) leaked over (-?\d+) calls from", line)
        c = re.match(r"^(-?\d+) calls to allocation functions with (-?[0-9.]+)([BKMG]?) peak", line)
        if m or c:
            if m:
                size, unit, calls = float(m.group(1)), m.group(2), int(m.group(3))
            else:
                size, unit, calls = float(c.group(2)), c.group(3), int(c.group(1))
            current = {"bytes": size * UNITS.get(unit or "B", 1), "calls": calls, "frames": []}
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


def describe(frames, own=2):
    """The first frame above the allocator, then the first `own` frames in the server's source."""
    first, picked = None, []
    for name, where in frames:
        if first is None:
            if PLUMBING.match(name):
                continue
            first = re.sub(r"\(.*", "", name)[:70]
        if where and ("/lib/" in where or "/cmd/" in where):
            short = re.sub(r"\(.*", "", name).split("::")[-1]
            picked.append(short + " " + re.sub(r".*/((lib|cmd)/)", r"\1", where))
            if len(picked) == own:
                break
    return " <- ".join(([first] if first else []) + picked)


def calls_per_request(path, requests):
    sites = parse(path)
    total = sum(s["calls"] for s in sites) / requests
    print(f"  allocation calls per request: {total:.2f} (sites above 0.01 listed)")
    for s in sorted(sites, key=lambda s: -s["calls"]):
        if s["calls"] / requests >= 0.01:
            print(f"  {s['calls'] / requests:6.2f}  {describe(s['frames'], 4)}")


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
    if sys.argv[1] == "--calls":
        calls_per_request(sys.argv[2], int(sys.argv[3]))
    else:
        main(sys.argv[1], int(sys.argv[2]))
