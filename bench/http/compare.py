#!/usr/bin/env python3
"""The table of bench/http.sh: figures of the floor, the server and the peer side by side.

usage: compare.py DIR

DIR holds floor.jsonl, server.jsonl and peer.jsonl, one line of http-load per block, the
blocks in the same order in each file. A figure is the median over the blocks; a ratio is the
median over the blocks of the ratio within each block (the three servers of one block ran within
a minute of each other, so the machine's load drifts less between them than across the run).
Prints the table, the targets and whether each holds, and one JSON line with every median; the
exit code is 1 when a run's checks failed or the servers do not list the same number of tools.
"""

import json
import os
import statistics
import sys

SIDES = ["floor", "server", "peer"]

# figure, unit, what is better
FIGURES = [
    ("ping_rtt_median_us", "µs", "lower"),
    ("ping_rtt_p99_us", "µs", "lower"),
    ("tools_list_rtt_median_us", "µs", "lower"),
    ("tools_list_rtt_p99_us", "µs", "lower"),
    ("ping_rps_1", "req/s", "higher"),
    ("ping_rps_8", "req/s", "higher"),
    ("ping_rps_64", "req/s", "higher"),
    ("cpu_us_per_ping_1", "µs CPU", "lower"),
    ("cpu_us_per_ping_8", "µs CPU", "lower"),
    ("cpu_us_per_ping_64", "µs CPU", "lower"),
    ("rss_idle_kb", "kB", "lower"),
    ("hwm_64_kb", "kB", "lower"),
    ("hwm_64_over_idle", "x", "lower"),
]

# (label, figure, against, bound, "max" or "min"): server/against (or the server's own figure
# when against is None) must stay at most / at least the bound.
TARGETS = [
    ("ping round trip at most 1.5x the floor", "ping_rtt_median_us", "floor", 1.5, "max"),
    ("tools/list round trip at most 1.5x the floor", "tools_list_rtt_median_us", "floor", 1.5, "max"),
    ("64 sessions: at least 0.67x the floor's requests/s", "ping_rps_64", "floor", 0.67, "min"),
    ("64 sessions: at least 5x the peer's requests/s", "ping_rps_64", "peer", 5.0, "min"),
    ("peak memory with 64 sessions open at most 2x idle", "hwm_64_over_idle", None, 2.0, "max"),
]


def load(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.startswith("{")]


def fmt(x):
    if x is None:
        return "-"
    if abs(x) >= 100:
        return f"{x:.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: compare.py DIR")
    runs = {s: load(os.path.join(sys.argv[1], s + ".jsonl")) for s in SIDES}
    blocks = min(len(r) for r in runs.values())
    if blocks == 0:
        sys.exit("compare.py: a server has no runs")

    def values(side, figure):
        return [r["figures"].get(figure) for r in runs[side][:blocks]]

    def median(xs):
        xs = [x for x in xs if x is not None]
        return statistics.median(xs) if xs else None

    def ratio(figure, against):
        per_block = [a / b for a, b in zip(values("server", figure), values(against, figure)) if a is not None and b]
        return median(per_block), per_block

    rows = []
    medians = {}
    for figure, unit, _ in FIGURES:
        m = {s: median(values(s, figure)) for s in SIDES}
        medians[figure] = m
        rows.append([figure, unit, fmt(m["floor"]), fmt(m["server"]), fmt(m["peer"]),
                     fmt(ratio(figure, "floor")[0]), fmt(ratio(figure, "peer")[0])])
    head = ["figure", "unit", "floor", "server", "peer", "server/floor", "server/peer"]
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(head)]

    def line(r):
        return "  ".join(c.ljust(widths[i]) if i < 2 else c.rjust(widths[i]) for i, c in enumerate(r))

    print(f"{blocks} blocks; figures are medians over the blocks, ratios medians of the ratios within each block")
    print(line(head))
    for r in rows:
        print(line(r))
    print()
    verdicts = {}
    for label, figure, against, bound, kind in TARGETS:
        if against:
            value, per_block = ratio(figure, against)
        else:
            per_block = [x for x in values("server", figure) if x is not None]
            value = median(per_block)
        holds = value is not None and (value <= bound if kind == "max" else value >= bound)
        verdicts[label] = {"value": value, "bound": bound, "holds": holds, "blocks": per_block}
        spread = ", ".join(fmt(x) for x in per_block)
        print(f"{'holds ' if holds else 'MISSED'}  {label}: {fmt(value)} (blocks: {spread})")

    status = 0
    for side in SIDES:
        for r in runs[side]:
            if not r["ok"]:
                print(f"{side}: failed checks: {r['errors']}")
                status = 1
    tools = {side: sorted({r["tools"] for r in runs[side]}) for side in SIDES}
    print(f"tools listed: {tools}")
    if len({tuple(t) for t in tools.values()}) != 1:
        print("the servers do not list the same tools")
        status = 1
    print(json.dumps({"blocks": blocks, "medians": medians, "targets": verdicts, "tools": tools}))
    return status


if __name__ == "__main__":
    sys.exit(main())
