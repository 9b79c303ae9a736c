#!/usr/bin/env python3
"""Ratios of tradeloom-mcp's stdio figures to the I/O floor's, and the operator command line's
figures, set against the targets.

usage: targets.py --line DIR --header DIR [--call FILE] [--processes FILE --release-call FILE]

--line and --header each name a directory with a.jsonl (the server) and b.jsonl (the floor), as
written by compare.sh --out. Like compare.sh, a figure is the median over a side's runs of each
run's median. --call is mcp-bench's JSON line of the search_products calls. --processes holds the
lines of spawn_time.c, pg_connect.c and provider_rtt.c, pooled by label over their blocks, and
run.sh's line of the cleanup-plan chain (the database connections and provider round trips of
one run, as counted); --release-call is mcp-bench's JSON line of the get_release_risk calls.
Prints the tables; reports, never fails on a figure (the machine is shared and noisy). Exit code
1 only when a run's own reply checks failed or a figure is missing.
"""

import argparse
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


def nearest_rank(sorted_values, q):
    """The value at quantile q of sorted values, nearest rank (as spawn_time.c computes it)."""
    rank = min(max(1, -(-len(sorted_values) * q // 1)), len(sorted_values))
    return sorted_values[int(rank) - 1]


def pooled(lines, label, key="samples_ms"):
    """Every sample of one label over all its blocks, sorted; [] when there is none."""
    return sorted(v for line in lines if line.get("label") == label for v in line.get(key, []))


def print_table(rows):
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(c.ljust(w) if i in (0, len(r) - 1) else c.rjust(w)
                        for i, (c, w) in enumerate(zip(r, widths))).rstrip())


def operator_table(processes_path, release_path):
    """Prints the operator command line's figures; returns False when one is missing."""
    lines = load(processes_path)
    fig = {}
    for label in ("true", "outcome-guide", "health", "pg connect", "load-libpq", "git-toplevel",
                  "release-risk-script", "cleanup-plan", "provider round trip"):
        v, cpu = pooled(lines, label), pooled(lines, label, "cpu_samples_ms")
        fig[label] = (nearest_rank(v, 0.5), nearest_rank(v, 0.9), len(v),
                      nearest_rank(cpu, 0.5) if cpu else None) if v else None
    # pg_connect.c reports the first connection of each block apart from its samples.
    firsts = sorted(line["first_ms"] for line in lines if line.get("label") == "pg connect" and "first_ms" in line)
    chain = next((line for line in lines if line.get("label") == "cleanup-plan chain"), None)
    call = load(release_path)
    call_med, call_p99 = figure(call, "rtt_tools_call_median_us"), figure(call, "rtt_tools_call_p99_us")
    ok = all(fig.values()) and chain is not None and call_med is not None and all(r["ok"] for r in call)

    ms = lambda x: f"{x:.3f} ms"
    rows = [("operator figure", "median", "p90", "CPU median", "runs", "goal", "")]

    def row(name, key, goal="", verdict=""):
        f = fig[key]
        if not f:
            rows.append((name, "-", "-", "-", "-", goal, "missing"))
            return
        rows.append((name, ms(f[0]), ms(f[1]), ms(f[3]) if f[3] is not None else "", str(f[2]), goal, verdict))

    def note(name, value):
        rows.append((name, value, "", "", "", "", ""))

    if fig["outcome-guide"]:
        row("tradeloom sales outcome-guide, whole process", "outcome-guide", "< 5 ms",
            "met" if fig["outcome-guide"][0] < 5.0 else "NOT met")
    else:
        row("tradeloom sales outcome-guide, whole process", "outcome-guide", "< 5 ms")
    if fig["outcome-guide"] and fig["true"]:
        # On a loaded machine even /bin/true takes milliseconds; this is what the program adds.
        note("  minus /bin/true, medians", ms(fig["outcome-guide"][0] - fig["true"][0]))
    row("tradeloom health (ready, ping), whole process", "health")
    row("  one PostgreSQL connection: connect, SELECT 1, close", "pg connect")
    if fig["load-libpq"] and fig["true"]:
        note("  loading libpq (a process that only loads it, minus /bin/true)", ms(fig["load-libpq"][0] - fig["true"][0]))
    else:
        row("  loading libpq", "load-libpq")
    if fig["health"] and fig["pg connect"]:
        share = fig["pg connect"][0] / fig["health"][0]
        rows.append(("  connection / health, medians", f"{share:.3f}", "", "", "", ">= 0.5",
                     "met" if share >= 0.5 else "NOT met"))
    row("tradeloom calls cleanup-plan (40 active rows, 25 stale), whole process", "cleanup-plan")
    if chain:
        connections, trips = chain["db_connections"], chain["provider_round_trips"]
        note("  database connections it opens (pg_stat_database sessions)", str(connections))
        note("  provider round trips it makes (requests the stand-in logged)", str(trips))
    row("  one provider round trip alone (kept-alive connection)", "provider round trip")
    if chain and fig["cleanup-plan"] and fig["pg connect"] and fig["provider round trip"]:
        budget = connections * fig["pg connect"][0] + trips * fig["provider round trip"][0]
        note(f"  {connections} x connection + {trips} x round trip, medians", ms(budget))
        ratio = fig["cleanup-plan"][0] / budget
        rows.append(("  whole command / that sum", f"{ratio:.3f}", "", "", "", "<= 1.5",
                     "met" if ratio <= 1.5 else "NOT met"))
        rest = fig["cleanup-plan"][0] - budget
        note("  whole command minus that sum", ms(rest))
        if fig["true"] and fig["load-libpq"]:
            # What is left once a process as such and the loading of libpq are taken out too: the
            # queries, loading libcurl, the first connection's one-time set-up, the reports' JSON.
            note("    minus /bin/true and loading libpq as well, medians", ms(rest - fig["load-libpq"][0]))
    row("a process as such: /bin/true", "true")
    if call_med is not None:
        rows.append(("tools/call get_release_risk round trip", ms(call_med / 1000), f"p99 {ms(call_p99 / 1000)}",
                     "", "", "", ""))
    row("  git rev-parse --show-toplevel, alone", "git-toplevel")
    row("  python3 scripts/release_risk_report.py, alone", "release-risk-script")
    if call_med is not None and fig["git-toplevel"] and fig["release-risk-script"]:
        children = fig["git-toplevel"][0] + fig["release-risk-script"][0]
        note("  round trip / the two child processes, medians", f"{call_med / 1000 / children:.3f}")
    print_table(rows)
    if firsts:
        # health makes the first connection of its process, which also pays libpq's one-time set-up.
        first = nearest_rank(firsts, 0.5)
        share = f"; / health, medians: {first / fig['health'][0]:.3f}" if fig["health"] else ""
        print(f"first connection of each pg_connect process (libpq's one-time set-up included): "
              f"median {first:.3f} ms over {len(firsts)} processes{share}")
    rtt_firsts = sorted(line["first_ms"] for line in lines
                        if line.get("label") == "provider round trip" and "first_ms" in line)
    if rtt_firsts:
        print(f"first round trip of each provider_rtt process (the connection opened): "
              f"median {nearest_rank(rtt_firsts, 0.5):.3f} ms over {len(rtt_firsts)} processes")
    if chain:
        print(f"connections counted over {len(chain['db_connection_runs'])} cleanup-plan runs: "
              f"{', '.join(map(str, chain['db_connection_runs']))}; tradeloom health, counted the same way: "
              f"{chain['health_db_connections']}; one reading of the count adds {chain['reading_sessions']}")
    return ok


def main():
    parser = argparse.ArgumentParser(description="Ratios of the benchmark's figures, set against the targets.")
    parser.add_argument("--line", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--call")
    parser.add_argument("--processes")
    parser.add_argument("--release-call")
    args = parser.parse_args()
    if bool(args.processes) != bool(args.release_call):
        parser.error("--processes and --release-call go together")
    sides = {}
    for framing, d in (("line", args.line), ("header", args.header)):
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

    if args.call:
        call = load(args.call)
        med, p99 = figure(call, "rtt_tools_call_median_us"), figure(call, "rtt_tools_call_p99_us")
        ok = ok and all(r["ok"] for r in call) and med is not None
        print(f"tools/call search_products round trip (demo commerce service on loopback): "
              f"median {med:.6g} us, p99 {p99:.6g} us" if med is not None else "tools/call figure missing")
    if args.processes:
        print()
        ok = operator_table(args.processes, args.release_call) and ok
    if not ok:
        print("some runs failed their reply checks or lack a figure; see the tables above")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
