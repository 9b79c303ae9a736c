#!/usr/bin/env python3
"""Ratios of tradeloom-mcp's stdio figures to the I/O floor's, set against the targets.

usage: targets.py LINE_DIR HEADER_DIR [CALL_JSONL]

LINE_DIR and HEADER_DIR each hold a.jsonl (the server) and b.jsonl (the floor), as written by
compare.sh --out. Like compare.sh, a figure is the median over a side's runs of each run's
median. Prints one table; reports, never fails on a figure (the machine is shared and noisy).
Exit code 1 only when a run's own reply checks failed or a figure is missing.
"""

import json
import statistics
import sys

# (label, server figure, floor figure, comparison, target); each is shown for both framings.
TARGETS = [
    ("startup", "startup_ms", "startup_ms", "<=", 2.0),
    ("pipelined ping throughput", "pipelined_rps", "pipelined_rps", ">=", 0.5),
    ("ping round trip, median", "rtt_ping_median_us", "rtt_ping_median_us", "<=", 1.3),
    ("tools/list round trip median / floor's ping", "rtt_tools_list_median_us", "rtt_ping_median_us", "<=", 2.5),
    ("peak memory", "peak_rss_kib", "peak_rss_kib", "<=", 5.0),
]


def load(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.startswith("{")]


def figure(runs, key):
    values = [r["figures"][key]["median"] for r in runs if key in r["figures"]]
    return statistics.median(values) if values else None


def unit(runs, key):
    for r in runs:
        if key in r["figures"]:
            return r["figures"][key]["unit"]
    return ""


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    sides = {}
    for framing, d in (("line", sys.argv[1]), ("header", sys.argv[2])):
        sides[framing] = (load(f"{d}/a.jsonl"), load(f"{d}/b.jsonl"))

    ok = all(r["ok"] for server, floor in sides.values() for r in server + floor)
    rows = [("target", "framing", "server", "floor", "ratio", "goal", "")]
    for label, skey, fkey, op, goal in TARGETS:
        for framing in ("line", "header"):
            server, floor = sides[framing]
            s, f = figure(server, skey), figure(floor, fkey)
            if s is None or f is None or f == 0:
                rows.append((label, framing, "-", "-", "-", f"{op} {goal}", "missing"))
                ok = False
                continue
            ratio = s / f
            met = ratio <= goal if op == "<=" else ratio >= goal
            rows.append((label, framing, f"{s:.6g} {unit(server, skey)}", f"{f:.6g} {unit(floor, fkey)}",
                         f"{ratio:.3f}", f"{op} {goal}", "met" if met else "NOT met"))

    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(c.ljust(w) if i in (0, 1, 6) else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))).rstrip())

    if len(sys.argv) == 4:
        call = load(sys.argv[3])
        med, p99 = figure(call, "rtt_tools_call_median_us"), figure(call, "rtt_tools_call_p99_us")
        ok = ok and all(r["ok"] for r in call) and med is not None
        print(f"tools/call search_products round trip (demo commerce service on loopback): "
              f"median {med:.6g} us, p99 {p99:.6g} us" if med is not None else "tools/call figure missing")
    if not ok:
        print("some runs failed their reply checks or lack a figure; see the tables above")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
