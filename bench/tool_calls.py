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
import sys

from mcp_stdio import StdioServer, operator_env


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

    server = StdioServer(args.server, operator_env())
    samples = {tool: [] for tool in args.tools}
    try:
        server.initialize("tool-calls")
        for _ in range(args.calls + 1):
            for tool in args.tools:
                reply, took = server.request("tools/call", {"name": tool, "arguments": {}})
                result = reply.get("result") or {}
                if result.get("isError") is not False:
                    raise RuntimeError(f"{tool} failed: {json.dumps(reply)[:2000]}")
                samples[tool].append(took * 1e3)
    except (RuntimeError, ValueError, OSError) as e:
        print(f"tool_calls: {e}", file=sys.stderr)
        server.kill()
        return 1
    server.close()
    for tool in args.tools:
        first, rest = samples[tool][0], samples[tool][1:]
        print(json.dumps({"label": f"server {tool}", "runs": len(rest), "first_ms": round(first, 4),
                          "min_ms": round(min(rest), 4), "median_ms": round(nearest_rank(rest, 0.5), 4),
                          "p90_ms": round(nearest_rank(rest, 0.9), 4), "max_ms": round(max(rest), 4),
                          "samples_ms": [round(v, 4) for v in rest]}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
