#!/usr/bin/env python3
"""The tables of the scale benchmark (bench/scale.sh) from its JSON lines.

usage: scale_tables.py RESULTS.jsonl

The lines are those of spawn_time.c (labels "REPORT@SIZE"), mcp_call_time.c ("mcp-cleanup-plan@SIZE"),
pg_connect.c, provider_rtt.c, pg_query.c ("status counts@large") and scale.sh's count of one
cleanup-plan run ("cleanup-plan chain"). Samples of one label are pooled over the blocks and a
figure is their median (nearest rank). Prints:
  1. each call report as a whole process at both sizes, its time beyond the `calls status` it runs
     (its median less the median of `calls status` at the same size) and the growth of that time
     from the small to the large size, against the target of at most 2x;
  2. get_calls_cleanup_plan inside the server at both sizes against its floor: the database
     connections and provider round trips of one run, each at its median alone, plus the two
     exact counts of `calls status` on the large database; target at most 1.5x at the large size.
Reports, never fails on a figure. Exit code 1 only when a figure is missing.
"""

import json
import sys

REPORTS = ["status", "unresolved", "stale-evidence", "reconcile-plan", "cleanup-plan"]
GROWTH_TARGET = 2.0
FLOOR_TARGET = 1.5


def nearest_rank(values, q):
    values = sorted(values)
    rank = min(max(1, -(-len(values) * q // 1)), len(values))
    return values[int(rank) - 1]


def print_table(rows):
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(c.ljust(w) if i in (0, len(r) - 1) else c.rjust(w)
                        for i, (c, w) in enumerate(zip(r, widths))).rstrip())


def main():
    if len(sys.argv) != 2:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        lines = [json.loads(line) for line in f if line.startswith("{")]
    samples = {}
    for line in lines:
        samples.setdefault(line.get("label"), []).extend(line.get("samples_ms", []))
    chain = next((line for line in lines if line.get("label") == "cleanup-plan chain"), None)
    if chain is None:
        print("scale_tables.py: no count of the cleanup-plan chain", file=sys.stderr)
        return 1

    def med(label):
        v = samples.get(label)
        if not v:
            raise KeyError(label)
        return nearest_rank(v, 0.5)

    sizes = chain["calls"]
    small, large = f"{sizes['small']:,}", f"{sizes['large']:,}"
    try:
        status = {size: med(f"status@{size}") for size in ("small", "large")}
        rows = [["report (whole process)", f"{small} calls ms", f"{large} calls ms",
                 f"beyond status {small}", f"beyond status {large}", "growth", "target"]]
        for report in REPORTS:
            m = {size: med(f"{report}@{size}") for size in ("small", "large")}
            if report == "status":
                rows.append(["calls status", f"{m['small']:.1f}", f"{m['large']:.1f}", "", "",
                             f"{m['large'] / m['small']:.2f}x", ""])
                continue
            beyond = {size: m[size] - status[size] for size in m}
            growth = beyond["large"] / beyond["small"] if beyond["small"] > 0 else float("inf")
            verdict = "met" if growth <= GROWTH_TARGET else "MISSED"
            rows.append([f"calls {report}", f"{m['small']:.1f}", f"{m['large']:.1f}", f"{beyond['small']:.1f}",
                         f"{beyond['large']:.1f}", f"{growth:.2f}x", f"<= {GROWTH_TARGET:g}x {verdict}"])
        runs = len(samples["status@small"])
        print(f"== call reports as whole processes, medians of {runs} runs each, sizes interleaved")
        print_table(rows)
        print()

        connect, rtt, counts = med("pg connect"), med("provider round trip"), med("status counts@large")
        conns, trips = chain["db_connections"], chain["provider_round_trips"]
        floor = {"small": conns * connect + trips * rtt, "large": conns * connect + trips * rtt + counts}
        print("== tools/call get_calls_cleanup_plan inside tradeloom-mcp, calls 2 onward")
        print(f"floor: {conns} connections x {connect:.2f} ms + {trips} provider round trips x {rtt:.2f} ms"
              f" (+ the two exact counts at {large} calls: {counts:.1f} ms)")
        rows = [["size", "call median ms", "floor ms", "ratio", "target"]]
        for size, label in (("small", small), ("large", large)):
            m = med(f"mcp-cleanup-plan@{size}")
            ratio = m / floor[size]
            target = f"<= {FLOOR_TARGET:g}x {'met' if ratio <= FLOOR_TARGET else 'MISSED'}" if size == "large" else ""
            rows.append([f"{label} calls", f"{m:.1f}", f"{floor[size]:.1f}", f"{ratio:.2f}x", target])
        print_table(rows)
    except KeyError as e:
        print(f"scale_tables.py: no samples for {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
