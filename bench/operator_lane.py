#!/usr/bin/env python3
"""Operator tool calls of several HTTP sessions side by side, on demand (never in CI).

usage: python3 bench/operator_lane.py [BUILD_DIR] [--delay SECONDS] [--sessions N]
  BUILD_DIR   holds tradeloom-mcp and tradeloom-demo-commerce (default: build-release)

Starts the demo services (tests/support/demo_services.py: the commerce service, a private
PostgreSQL server with the demo rows) and a voice provider stand-in that answers every call
read-back only after DELAY seconds (default 3), then tradeloom-mcp --http in operator mode on
loopback. Times one get_calls_cleanup_plan call alone, then N (default 4) at once, each in a
session of its own. The operator lane runs up to 4 calls side by side: N calls then take about
as long as one, not N times as long. Prints both times and their ratio; figures are printed,
never asserted.
"""

import http.client
import http.server
import json
import os
import re
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from demo_services import DemoServices  # noqa: E402


class SlowProvider(http.server.BaseHTTPRequestHandler):
    delay = 3.0

    def do_GET(self):  # noqa: N802 - the handler's name
        time.sleep(self.delay)
        body = json.dumps({"id": self.path.rsplit("/", 1)[-1], "status": "ended",
                           "endedAt": "2025-01-01T00:00:00Z"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def session(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    headers = {"Content-Type": "application/json", "Accept": "application/json"}
    conn.request("POST", "/mcp", json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
        "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}}),
        headers)
    r = conn.getresponse()
    r.read()
    headers["Mcp-Session-Id"] = r.getheader("Mcp-Session-Id")
    return conn, headers


def call(conn, headers):
    conn.request("POST", "/mcp", json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {
        "name": "get_calls_cleanup_plan", "arguments": {}}}), headers)
    body = json.loads(conn.getresponse().read())
    assert body["result"]["isError"] is False, str(body)[:500]


def main():
    args = sys.argv[1:]
    delay, sessions = 3.0, 4
    if "--delay" in args:
        delay = float(args[args.index("--delay") + 1])
    if "--sessions" in args:
        sessions = int(args[args.index("--sessions") + 1])
    positional = [a for i, a in enumerate(args) if not a.startswith("--") and (i == 0 or not args[i - 1].startswith("--"))]
    build = os.path.abspath(positional[0] if positional else os.path.join(ROOT, "build-release"))
    SlowProvider.delay = delay
    provider = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowProvider)
    threading.Thread(target=provider.serve_forever, daemon=True).start()
    with DemoServices(build, "tl-lane-") as services:
        env = services.operator_env()
        env["VAPI_BASE_URL"] = f"http://127.0.0.1:{provider.server_address[1]}"
        server = subprocess.Popen([os.path.join(build, "tradeloom-mcp"), "--http", "127.0.0.1:0"], env=env,
                                  cwd=services.workdir, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            port = int(re.search(r":(\d+)/mcp", server.stderr.readline()).group(1))
            threading.Thread(target=server.stderr.read, daemon=True).start()
            conn, headers = session(port)
            t0 = time.monotonic()
            call(conn, headers)
            alone = time.monotonic() - t0
            opened = [session(port) for _ in range(sessions)]
            threads = [threading.Thread(target=call, args=s) for s in opened]
            t0 = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            together = time.monotonic() - t0
        finally:
            server.terminate()
            server.wait(timeout=30)
    provider.shutdown()
    print(f"get_calls_cleanup_plan against a provider that answers after {delay:g} s: one call alone "
          f"{alone:.2f} s; {sessions} sessions at once {together:.2f} s; ratio {together / alone:.2f} "
          f"(one at a time would be about {sessions:.2f})")


if __name__ == "__main__":
    main()
