#!/usr/bin/env python3
"""Checks, from a configured build tree, that every header the header check covers is compiled
alone without a precompiled header: either by its generated one-line source, or by a source of
its own directory that includes it first and is compiled without the precompiled header.

Usage: check-header-coverage.py BUILD_DIR   (exits 1 and lists the headers that are not)
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIRST_INCLUDE = re.compile(r'\A(?:[ \t]*(?://[^\n]*)?\n)*#include "([^"]+\.h)"')


def roots():
    text = open(os.path.join(ROOT, "cmake", "headercheck.cmake")).read()
    m = re.search(r"set\(TW_HEADERCHECK_ROOTS ([^)]*)\)", text)
    return m.group(1).split()


def headers():
    for r in roots():
        for dirpath, _, files in os.walk(os.path.join(ROOT, r)):
            for f in files:
                if f.endswith(".h"):
                    yield os.path.relpath(os.path.join(dirpath, f), ROOT)


def compile_edges(build_dir):
    """Yields (source, flags) for each C++ compile edge of build.ninja."""
    src, flags = None, ""
    with open(os.path.join(build_dir, "build.ninja")) as f:
        for line in f:
            if line.startswith("build "):
                if src:
                    yield src, flags
                src, flags = None, ""
                m = re.match(r"build [^:]+\.o: CXX_COMPILER__\S+ (\S+)", line)
                if m:
                    src = m.group(1)
            elif src and line.startswith("  FLAGS = "):
                flags = line
    if src:
        yield src, flags


def main():
    build_dir = sys.argv[1]
    cache = open(os.path.join(build_dir, "CMakeCache.txt")).read()
    if re.search(r"^TW_HEADERCHECK:BOOL=OFF$", cache, re.M):
        print("header check turned off in " + build_dir)
        return 0
    alone = set()
    for src, flags in compile_edges(build_dir):
        if "cmake_pch" in flags:
            continue
        hc = os.path.join(os.path.abspath(build_dir), "headercheck") + os.sep
        if src.startswith(hc):
            m = FIRST_INCLUDE.match(open(src).read())
            if m:
                alone.add(m.group(1))
            continue
        if not src.startswith(ROOT + os.sep) or not os.path.exists(src):
            continue
        with open(src) as f:
            m = FIRST_INCLUDE.match(f.read(8192))
        rel_dir = os.path.dirname(os.path.relpath(src, ROOT))
        if m and os.path.dirname(m.group(1)) == rel_dir:
            alone.add(m.group(1))
    missing = sorted(h for h in headers() if h not in alone)
    for h in missing:
        print("not compiled alone without a precompiled header: " + h)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
