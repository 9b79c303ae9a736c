#!/usr/bin/env python3
"""Drives one running tradeloom-mcp through many operator tool calls and prints what it holds.

usage: soak.py --server PATH --calls N [--every K]

Starts the server once in operator mode (its environment is this script's, plus
TRADELOOM_MCP_OPERATOR=1 and an API key), initialises it, then calls the twelve operator tools
in turn until N calls were made, line framing, each call waited for before the next. At the
start, after every K calls (default 1000) and at the end it reads, from /proc, the server's
resident memory, its open file descriptors and its child processes (live or not yet reaped),
and prints one line of them; then one JSON line with every reading. A reply that is not a
tool result fails the run (exit code 1). Whether a result is an error is counted, not judged:
a soak measures what the process keeps, whatever the calls answer; the JSON line also holds the
first error of each tool (its call number and text), so that a count can be explained.
"""

import argparse
import json
import os
import sys

from mcp_stdio import StdioServer, operator_env

TOOLS = [
    "get_sales_dashboard", "get_sales_briefing", "get_sales_packet", "get_release_risk", "get_sales_scripts",
    "get_sales_followups", "get_sales_handoff", "get_sales_acceleration_plan", "get_sales_outcome_guide",
    "get_sales_call_day_checklist", "get_calls_cleanup_plan", "get_operator_snapshot",
]


def reading(pid, calls):
    rss_kb = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss_kb = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    children = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:  # the parent's pid
            children += 1
    return {"calls": calls, "rss_kb": rss_kb, "fds": fds, "children": children}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--calls", type=int, default=10000)
    parser.add_argument("--every", type=int, default=1000)
    args = parser.parse_args()

    server = StdioServer(args.server, operator_env())
    try:
        server.initialize("soak")
    except RuntimeError as e:
        sys.exit(f"soak: {e}")
    readings = [reading(server.pid, 0)]
    print("calls={calls} rss_kb={rss_kb} fds={fds} children={children}".format(**readings[-1]), flush=True)
    errors = {}
    first_errors = {}  # the first error of each tool: which call, and its text
    for n in range(1, args.calls + 1):
        tool = TOOLS[(n - 1) % len(TOOLS)]
        try:
            reply, _ = server.request("tools/call", {"name": tool})
        except RuntimeError as e:
            sys.exit(f"soak: {e}")
        result = reply.get("result")
        if not isinstance(result, dict) or "isError" not in result:
            sys.exit(f"soak: {tool} gave no tool result: {json.dumps(reply)[:500]}")
        if result["isError"]:
            errors[tool] = errors.get(tool, 0) + 1
            if tool not in first_errors:
                content = result.get("content") or [{}]
                first_errors[tool] = {"call": n, "text": str(content[0].get("text", ""))[:500]}
        if n % args.every == 0 or n == args.calls:
            readings.append(reading(server.pid, n))
            print("calls={calls} rss_kb={rss_kb} fds={fds} children={children}".format(**readings[-1]), flush=True)
    code = server.close()
    first = next((r for r in readings if r["calls"] >= args.every), readings[-1])
    growth = (readings[-1]["rss_kb"] - first["rss_kb"]) / first["rss_kb"] * 100 if first["rss_kb"] else 0.0
    print(json.dumps({"label": "soak", "calls": args.calls, "exit_code": code, "tool_errors": errors,
                      "first_tool_errors": first_errors,
                      "rss_growth_after_first_block_percent": round(growth, 2), "readings": readings}))
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
