#!/usr/bin/env python3
"""Reads `perf report --stdio --no-children --sort dso,symbol -F overhead,dso,sym` on stdin and
prints the hottest symbols, then the samples' shares by origin: the kernel, libc (its allocator
apart), and in the server's own binary its own code, Asio, Beast and the C++ runtime (linked in
statically, so told apart by name).

usage: perf report ... | perf_origins.py [TOP]
"""
import collections
import re
import sys

LINE = re.compile(r"^\s*([0-9.]+)%\s+(\S+)\s+\[(.)\]\s+(.*)$")
ALLOCATOR = re.compile(r"^(malloc|free|cfree|_int_malloc|_int_free|malloc_consolidate|"
                       r"__libc_malloc|__libc_free|_int_memalign|aligned_alloc|tcache_\w+|"
                       r"__libc_calloc|realloc|_int_realloc|unlink_chunk)")


def origin(dso, kind, sym):
    if kind == "k" or dso.startswith("[kernel"):
        return "kernel"
    if dso.startswith("libc"):
        return "libc allocator" if ALLOCATOR.match(sym) else "libc other"
    if dso.startswith("ld-linux") or dso.startswith("[vdso"):
        return "libc other"
    if sym.startswith("fenwarp::") or sym.startswith("floorsrv::") or sym.startswith("main"):
        return "own code"
    if sym.startswith("boost::asio") or sym.startswith("void boost::asio") \
            or sym.startswith("boost_asio"):
        return "Asio"
    if "boost::beast" in sym.split("(")[0]:
        return "Beast"
    if sym.startswith(("std::", "void std::", "operator new", "operator delete", "__cxa",
                       "__gnu_cxx", "__dynamic_cast", "__gxx")):
        return "C++ runtime"
    return "other in " + dso


def main(top):
    rows = []
    for line in sys.stdin:
        m = LINE.match(line)
        if m:
            sym = re.sub(r"(\s+-)+\s*$", "", m.group(4)).strip()
            rows.append((float(m.group(1)), m.group(2), m.group(3), sym))
    rows.sort(key=lambda r: -r[0])
    shares = collections.Counter()
    for pct, dso, kind, sym in rows:
        shares[origin(dso, kind, sym)] += pct
    print("  hottest symbols:")
    for pct, dso, kind, sym in rows[:top]:
        print(f"  {pct:6.2f}%  {origin(dso, kind, sym):14s} {sym[:110]}")
    print("  by origin: " + ", ".join(f"{k} {v:.1f}%" for k, v in shares.most_common()))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 25)
