#!/usr/bin/env python3
"""Compiles every source file of the program (src/) on its own, for syntax only.

usage: compile_each.py BUILD_DIR [JOBS]

BUILD_DIR is a configured build directory made with -DTRADELOOM_UNITY=OFF (its
compile_commands.json names one command per file). The test command's builds compile a dozen
files as one unit (TRADELOOM_UNITY), where a file that lacks an include another file of its unit
brings in, or a name two files of a unit both define, would go unnoticed until the units change;
here each file is parsed alone (-fsyntax-only: no object is written), JOBS at a time (default:
the number of processors). Prints each failing file's diagnostics; exit code 1 when any failed.
The last line counts the files.
"""

import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def syntax_only(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        if a.startswith("-o") and len(a) > 2:
            continue
        out.append(a)
    out.append("-fsyntax-only")
    r = subprocess.run(out, cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], r.returncode, r.stdout + r.stderr


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: compile_each.py BUILD_DIR [JOBS]")
    build = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) == 3 else os.cpu_count() or 1
    with open(os.path.join(build, "compile_commands.json")) as f:
        # The program's own sources (not the tests', nor what the build generates).
        build_dir = os.path.realpath(build)
        src = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")) + os.sep
        entries = [e for e in json.load(f) if os.path.realpath(e["file"]).startswith(src)
                   and not os.path.realpath(e["file"]).startswith(build_dir + os.sep)]
    failed = 0
    with ThreadPoolExecutor(jobs) as pool:
        for name, code, text in pool.map(syntax_only, entries):
            if code != 0:
                failed += 1
                print(f"-- {name}\n{text}")
    print(f"{len(entries) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
