#!/usr/bin/env python3
"""Compiles every source file of the program (src/) on its own, for syntax only.

usage: compile_each.py BUILD_DIR [JOBS]

BUILD_DIR is a configured build directory made with -DTRADELOOM_UNITY=OFF (its
compile_commands.json names one command per file). The test command's builds compile each
library as one unit (TRADELOOM_UNITY), where a file that lacks an include another file of its unit
brings in, or a name two files of a unit both define, would go unnoticed until the units change;
here each file is parsed alone (-fsyntax-only: no object is written), JOBS at a time (default:
the number of processors). Prints each failing file's diagnostics; exit code 1 when any failed.
The last line counts the files.

Two kinds of file are skipped, since every unity build compiles them with nothing of another
file before them already, which is this check (the test command's builds include every library
and program of src/): a file that is the only source of its library or program (a unit of its
own), and the first source of a library (CMake puts a library's files into its units in the
order they are listed, which is also the order of the compile database: the first comes first
in the first unit).

Half of the parsing of a file is the JSON library's header. A file that includes it anyway
(through one of the program's headers) is parsed with that header precompiled, once for all of
them: what it brings in comes before the file's own includes, so only a file that uses a
standard header the JSON library includes, without including it, would go unnoticed. A file
that does not include the JSON library is parsed without it. Should the precompiled header not
fit a file's flags, the compiler reads the header itself: slower, never different.
"""

import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

HEAVY = "nlohmann/json.hpp"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def command_of(entry):
    """The entry's compiler command without its output and input file."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c"):
            skip = True
            continue
        if a.startswith("-o") and len(a) > 2:
            continue
        if re.fullmatch(r"-g\d?", a):
            continue  # no object is written: debug information is not made
        out.append(a)
    return out


def includes_heavy(path, src, seen):
    """Whether `path`, or a header of src/ it includes (quoted), includes the JSON library."""
    if path in seen:
        return False
    seen.add(path)
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return False
    for kind, name in INCLUDE.findall(text):
        if kind == "<" and name == HEAVY:
            return True
        if kind == '"':
            for base in (os.path.dirname(path), src):
                candidate = os.path.join(base, name)
                if os.path.isfile(candidate) and includes_heavy(os.path.realpath(candidate), src, seen):
                    return True
    return False


def target_of(entry):
    """The library or program an entry's object belongs to (its object directory)."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = next((args[i + 1] for i, a in enumerate(args[:-1]) if a == "-o"), "")
    return out.split(".dir/")[0] if ".dir/" in out else out


def make_pch(entry, build):
    """Precompiles the JSON library's header with the flags of `entry`; returns the header to
    include, or None when it could not be made."""
    folder = os.path.join(os.path.realpath(build), "each-pch")
    os.makedirs(folder, exist_ok=True)
    header = os.path.join(folder, "json_library.h")
    with open(header, "w") as f:
        f.write(f"#include <{HEAVY}>\n")
    r = subprocess.run(command_of(entry) + ["-x", "c++-header", header, "-o", header + ".gch"],
                       cwd=entry["directory"], capture_output=True, text=True)
    return header if r.returncode == 0 else None


def syntax_only(entry, pch):
    args = command_of(entry)
    if pch:
        args += ["-include", pch]
    args += ["-fsyntax-only", entry["file"]]
    r = subprocess.run(args, cwd=entry["directory"], capture_output=True, text=True)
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
    sources = {}
    for e in entries:
        sources.setdefault(target_of(e), []).append(e)
    alone = sum(1 for group in sources.values() if len(group) == 1)
    first = sum(1 for group in sources.values() if len(group) > 1)
    entries = [e for group in sources.values() if len(group) > 1 for e in group[1:]]
    heavy = [includes_heavy(os.path.realpath(e["file"]), src, set()) for e in entries]
    pch = make_pch(entries[heavy.index(True)], build) if any(heavy) else None
    failed = 0
    with ThreadPoolExecutor(jobs) as pool:
        for name, code, text in pool.map(lambda i: syntax_only(entries[i], pch if heavy[i] else None),
                                         range(len(entries))):
            if code != 0:
                failed += 1
                print(f"-- {name}\n{text}")
    print(f"{len(entries) - failed} passed, {failed} failed"
          f" ({sum(heavy)} with the JSON library precompiled; skipped: {alone} the only source of"
          f" their library or program, {first} the first source of their library)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
