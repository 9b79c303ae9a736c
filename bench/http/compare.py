#!/usr/bin/env python3
"""The table of bench/http.sh: figures of the floor, the server and the peer side by side.

usage: compare.py RUNS.jsonl

RUNS.jsonl holds the lines of http-load, one per server, step and block. A figure is the median
over the blocks; a ratio is the median over the blocks of the ratio within each block (the three
servers ran each step within seconds of each other, so the machine's load drifts less between
them than across the run). The idle memory is the memory step's VmRSS, read before any request;
hwm_64_over_idle is the peak (VmHWM) read with 64 sessions open over it.
Prints the table, the targets and whether each holds, and one JSON line with every median; the
exit code is 1 when a run's checks failed or the servers do not list the same number of tools.
"""

import json
import os
import statistics
import sys

SIDES = ["floor", "server", "peer"]

# figure, unit
FIGURES = [
    ("ping_rtt_median_us", "µs"),
    ("ping_rtt_p99_us", "µs"),
    ("tools_list_rtt_median_us", "µs"),
    ("tools_list_rtt_p99_us", "µs"),
    ("ping_rps_1", "req/s"),
    ("ping_rps_8", "req/s"),
    ("ping_rps_64", "req/s"),
    ("cpu_us_per_ping_1", "µs CPU"),
    ("cpu_us_per_ping_8", "µs CPU"),
    ("cpu_us_per_ping_64", "µs CPU"),
    ("rss_idle_kb", "kB"),
    ("rss_64_kb", "kB"),
    ("hwm_64_kb", "kB"),
    ("hwm_64_over_idle", "x"),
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
    """{side: {block: {"figures": {...}, "ok": bool, "errors": [...], "tools": n}}}"""
    runs = {side: {} for side in SIDES}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.startswith("{"):
                continue
            r = json.loads(line)
            b = runs[r["label"]].setdefault(r["block"], {"figures": {}, "ok": True, "errors": []})
            figures = r["figures"]
            if r["step"] == "memory":
                figures = {"rss_idle_kb": figures["rss_kb"], "hwm_idle_kb": figures["hwm_kb"]}
            b["figures"].update(figures)
            b["ok"] = b["ok"] and r["ok"]
            b["errors"] += r["errors"]
            if "tools" in r:
                b["tools"] = r["tools"]
    for side in runs.values():
        for b in side.values():
            f = b["figures"]
            if f.get("rss_idle_kb") and "hwm_64_kb" in f:
                f["hwm_64_over_idle"] = f["hwm_64_kb"] / f["rss_idle_kb"]
    return runs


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
        sys.exit("usage: compare.py RUNS.jsonl")
    loaded = load(sys.argv[1])
    blocks = sorted(set.intersection(*(set(loaded[s]) for s in SIDES)))
    if not blocks:
        sys.exit("compare.py: no block has runs of every server")
    runs = {s: [loaded[s][b] for b in blocks] for s in SIDES}

    def values(side, figure):
        return [r["figures"].get(figure) for r in runs[side]]

    def median(xs):
        xs = [x for x in xs if x is not None]
        return statistics.median(xs) if xs else None

    def ratio(figure, against):
        per_block = [a / b for a, b in zip(values("server", figure), values(against, figure)) if a is not None and b]
        return median(per_block), per_block

    rows = []
    medians = {}
    for figure, unit in FIGURES:
        m = {s: median(values(s, figure)) for s in SIDES}
        medians[figure] = m
        rows.append([figure, unit, fmt(m["floor"]), fmt(m["server"]), fmt(m["peer"]),
                     fmt(ratio(figure, "floor")[0]), fmt(ratio(figure, "peer")[0])])
    head = ["figure", "unit", "floor", "server", "peer", "server/floor", "server/peer"]
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(head)]

    def line(r):
        return "  ".join(c.ljust(widths[i]) if i < 2 else c.rjust(widths[i]) for i, c in enumerate(r))

    print(f"{len(blocks)} blocks; figures are medians over the blocks, ratios medians of the ratios within each block")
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
    tools = {side: sorted({r.get("tools", 0) for r in runs[side]}) for side in SIDES}
    print(f"tools listed: {tools}")
    if len({tuple(t) for t in tools.values()}) != 1:
        print("the servers do not list the same tools")
        status = 1
    print(json.dumps({"blocks": len(blocks), "medians": medians, "targets": verdicts, "tools": tools}))
    return status


if __name__ == "__main__":
    sys.exit(main())
