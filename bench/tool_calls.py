#!/usr/bin/env python3
"""Times operator tool calls inside one running tradeloom-mcp, calls 2 onward.

usage: tool_calls.py --server PATH --calls N TOOL [TOOL ...]

Starts the server once in operator mode (its environment is this script's, plus
TRADELOOM_MCP_OPERATOR=1 and an API key), initialises it, then calls each tool N + 1 times in
turn (A B C A B C ...), line framing, each call waited for before the next. The first round is
left out: it pays what a server pays once (loading libpq, libcurl and libcrypto). Every reply
must be a tool result with isError false; anything else fails the run (exit code 1) with the
reply's text, since a failing call measures something else. Prints one JSON line per tool:
  {"label":"server TOOL","runs":N,"first_ms":…,"min_ms":…,"median_ms":…,"p90_ms":…,"max_ms":…,
   "samples_ms":[…]}
Quantiles are nearest-rank, as the C timing programs compute them.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time


def nearest_rank(values, q):
    ordered = sorted(values)
    rank = min(max(1, math.ceil(q * len(ordered))), len(ordered))
    return ordered[rank - 1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--calls", type=int, default=10)
    parser.add_argument("tools", nargs="+")
    args = parser.parse_args()

    env = dict(os.environ, TRADELOOM_MCP_OPERATOR="1", TRADELOOM_API_KEY=os.environ.get("TRADELOOM_API_KEY", "bench"))
    child = subprocess.Popen([args.server], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    next_id = 0

    def request(method, params):
        nonlocal next_id
        next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": next_id, "method": method, "params": params}) + "\n"
        t0 = time.perf_counter()
        child.stdin.write(line.encode())
        child.stdin.flush()
        reply = child.stdout.readline()
        elapsed = (time.perf_counter() - t0) * 1e3
        if not reply:
            raise RuntimeError(f"the server closed its output after {method}")
        return json.loads(reply), elapsed

    samples = {tool: [] for tool in args.tools}
    try:
        request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                               "clientInfo": {"name": "tool-calls", "version": "1"}})
        for _ in range(args.calls + 1):
            for tool in args.tools:
                reply, ms = request("tools/call", {"name": tool, "arguments": {}})
                result = reply.get("result") or {}
                if result.get("isError") is not False:
                    raise RuntimeError(f"{tool} failed: {json.dumps(reply)[:2000]}")
                samples[tool].append(ms)
    except (RuntimeError, ValueError, OSError) as e:
        print(f"tool_calls: {e}", file=sys.stderr)
        child.kill()
        child.wait()
        return 1
    child.stdin.close()
    child.wait()
    for tool in args.tools:
        first, rest = samples[tool][0], samples[tool][1:]
        print(json.dumps({"label": f"server {tool}", "runs": len(rest), "first_ms": round(first, 4),
                          "min_ms": round(min(rest), 4), "median_ms": round(nearest_rank(rest, 0.5), 4),
                          "p90_ms": round(nearest_rank(rest, 0.9), 4), "max_ms": round(max(rest), 4),
                          "samples_ms": [round(v, 4) for v in rest]}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
