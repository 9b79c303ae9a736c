#!/usr/bin/env python3
"""The sales tool chains against their floors, from the JSON lines bench/sales.sh wrote.

usage: sales_targets.py FILE

A chain's floor is what it cannot avoid: its database connections times one connection alone
(connect, SELECT 1, close, back to back as a chain opens them), its provider round trips times
one round trip alone, and for the snapshot the two child processes of the release risk report
alone. Figures are medians over every sample of every block. Inside the server the target is at
most 1.5 times the floor; whole processes are shown beside the same floor. Then one connection
taken apart, and the share of the floor that the connections are. Reports, never fails on a
figure; exit code 1 only when a figure is missing.
"""

import json
import statistics
import sys

TARGET = 1.5
CHAINS = [("followups", "get_sales_followups"), ("briefing", "get_sales_briefing"),
          ("snapshot", "get_operator_snapshot")]


def main():
    with open(sys.argv[1]) as f:
        lines = [json.loads(line) for line in f if line.startswith("{")]

    def samples(label):
        return sorted(v for line in lines if line.get("label") == label for v in line.get("samples_ms", []))

    def median(label):
        values = samples(label)
        if not values:
            raise KeyError(label)
        return statistics.median(values)

    def cost(label):
        for line in lines:
            if line.get("label") == f"{label} cost":
                return line
        raise KeyError(f"{label} cost")

    try:
        connect = median("pg connect back to back")
        connect_gap = median("pg connect")
        rtt = median("provider round trip")
        children = median("git-toplevel") + median("release-risk-script")
        phases = [line for line in lines if line.get("label") == "pg phases"]
        rows = []
        for label, tool in CHAINS:
            c = cost(label)
            db = c["db_connections"] * connect
            floor = db + c["provider_round_trips"] * rtt + (children if c["child_processes"] else 0)
            inside = median(f"server {tool}")
            process = median(f"process {label}")
            rows.append((tool, c, floor, db, inside, process))
    except KeyError as e:
        print(f"sales_targets: no figures for {e}", file=sys.stderr)
        return 1

    print(f"one connection alone: {connect:.2f} ms back to back, {connect_gap:.2f} ms with a pause after each; "
          f"one provider round trip: {rtt:.2f} ms; the release risk's two child processes: {children:.1f} ms")
    print()
    header = ("tool", "conns", "trips", "floor ms", "conns ms", "conns share", "in server ms", "ratio",
              f"target <= {TARGET}", "process ms", "process / floor")
    print(" | ".join(header))
    print(" | ".join("---" for _ in header))
    for tool, c, floor, db, inside, process in rows:
        ratio = inside / floor
        print(" | ".join([tool, str(c["db_connections"]), str(c["provider_round_trips"]), f"{floor:.1f}",
                          f"{db:.1f}", f"{db / floor:.0%}", f"{inside:.1f}", f"{ratio:.2f}",
                          "met" if ratio <= TARGET else "not met", f"{process:.1f}", f"{process / floor:.2f}"]))
    if phases:
        def phase(key):
            return statistics.median(line[key] for line in phases)
        total = phase("total_median_ms")
        print()
        print(f"one connection taken apart (medians of {len(phases)} blocks): authentication "
              f"{phase('auth_median_ms'):.2f} ms ({phase('auth_median_ms') / total:.0%}), session start "
              f"{phase('session_median_ms'):.2f} ms ({phase('session_median_ms') / total:.0%}), first query "
              f"{phase('query_median_ms'):.2f} ms ({phase('query_median_ms') / total:.0%}), close "
              f"{phase('close_median_ms'):.2f} ms; all of it {total:.2f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
