#!/usr/bin/env python3
"""The HTTP transport under concurrent load, in the ThreadSanitizer build.

usage: concurrency_test.py TSAN_BUILD_DIR DEMO_BUILD_DIR

TSAN_BUILD_DIR holds tradeloom-mcp built with -DTRADELOOM_TSAN=ON, in which any write of the
process environment (setenv, unsetenv, putenv, clearenv, by the program or a library it loads)
ends the program with a line saying so (env_write_witness.cpp); DEMO_BUILD_DIR holds
tradeloom-demo-commerce. The script starts on loopback the demo commerce service, a private
PostgreSQL server with the demo rows (scripts/pg.sh), the voice provider stand-in, and the server
in operator mode with --http 127.0.0.1:0, in a working directory whose .env file every operator
run reads. Then, all at once, each thread in a session of its own:

  - four threads of catalogue reads (search_products, get_inventory) through libcurl;
  - four threads of operator reports, as many as the operator lane runs side by side
    (get_sales_outcome_guide, which loads the settings; get_calls_cleanup_plan, which also reads
    the database and the provider; get_sales_dashboard, the longest chain, with the call window);
  - one thread of pings and tools/list;
  - one thread that starts and deletes sessions.

Every reply must be right; then SIGTERM must stop the server with exit code 0 and nothing on
standard error but its listening line and the access log (one JSON line per request, written
by the I/O threads as they answer): a data race, a lock-order inversion or a leaked thread
would be a ThreadSanitizer report there (and exit code 66).
"""

import http.client
import json
import os
import signal
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from demo_services import FULL_KEY, DemoServices, without_access_log  # noqa: E402

LISTENING = "tradeloom-mcp: listening on "
ROUNDS = 12


class Session:
    def __init__(self, port, bearer=None):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        self.headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        if bearer:
            self.headers["Authorization"] = "Bearer " + bearer
        self.next_id = 1
        status, body, headers = self.post("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                                         "clientInfo": {"name": "tsan", "version": "1"}})
        if status != 200:
            raise RuntimeError(f"initialize: HTTP {status}: {body}")
        self.headers["Mcp-Session-Id"] = headers["mcp-session-id"]
        self.headers["MCP-Protocol-Version"] = "2025-06-18"

    def post(self, method, params=None):
        msg = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        self.next_id += 1
        if params is not None:
            msg["params"] = params
        self.conn.request("POST", "/mcp", body=json.dumps(msg), headers=self.headers)
        r = self.conn.getresponse()
        body = r.read().decode()
        return r.status, body, {k.lower(): v for k, v in r.getheaders()}

    def call(self, name, arguments):
        status, body, _ = self.post("tools/call", {"name": name, "arguments": arguments})
        if status != 200:
            raise RuntimeError(f"{name}: HTTP {status}: {body}")
        result = json.loads(body).get("result") or {}
        if result.get("isError") is not False:
            raise RuntimeError(f"{name}: {body[:500]}")
        return result.get("structuredContent") or {}

    def delete(self):
        self.conn.request("DELETE", "/mcp", headers=self.headers)
        r = self.conn.getresponse()
        r.read()
        return r.status


def catalogue(port):
    s = Session(port)
    for i in range(ROUNDS):
        found = s.call("search_products", {"query": "wool"}).get("tradeloom_response", {}).get("products", [])
        assert [p.get("name") for p in found] == ["Handwoven Wool Throw"], found
        rows = s.call("get_inventory", {"limit": 2}).get("tradeloom_response", {}).get("inventory", [])
        assert len(rows) == 2, rows


def reports(port):
    s = Session(port)
    for i in range(ROUNDS // 3):
        guide = s.call("get_sales_outcome_guide", {}).get("outcome_guide", {})
        assert len(guide.get("items") or []) == 7, guide
        plan = s.call("get_calls_cleanup_plan", {}).get("cleanup_plan", {})
        assert plan.get("canonical_db_binding_confirmed") is True, plan
        dashboard = s.call("get_sales_dashboard", {}).get("dashboard", {})
        assert dashboard.get("command") == "sales dashboard", dashboard


def pings(port):
    s = Session(port, bearer=FULL_KEY)
    for i in range(ROUNDS * 4):
        status, body, _ = s.post("ping")
        assert status == 200 and json.loads(body).get("result") == {}, body
        status, body, _ = s.post("tools/list")
        assert status == 200 and len(json.loads(body)["result"]["tools"]) == 22, body[:300]


def churn(port):
    for i in range(ROUNDS * 2):
        s = Session(port, bearer=f"tl_churn_{i}")
        assert s.delete() == 204


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: concurrency_test.py TSAN_BUILD_DIR DEMO_BUILD_DIR")
    binary = os.path.join(os.path.abspath(sys.argv[1]), "tradeloom-mcp")
    failures = []
    with DemoServices(os.path.abspath(sys.argv[2]), "tl-tsan-") as services:
        workdir = services.workdir
        env = services.operator_env(TSAN_OPTIONS="exitcode=66 second_deadlock_stack=1")
        # Read by every operator run into its own settings.
        with open(os.path.join(workdir, ".env"), "w") as f:
            f.write("TL_SETTINGS_PROBE=loaded\n")

        server = subprocess.Popen([binary, "--http", "127.0.0.1:0"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=workdir)
        first = server.stderr.readline()
        if not first.startswith(LISTENING):
            server.kill()
            raise RuntimeError(f"tradeloom-mcp: {first!r} {server.stderr.read()}")
        port = int(first.strip().rsplit(":", 1)[1].split("/")[0])
        # Read as it comes: the access log of the load would fill the pipe otherwise.
        err_lines = []
        reader = threading.Thread(target=lambda: err_lines.extend(server.stderr), daemon=True)
        reader.start()

        def guarded(fn):
            try:
                fn(port)
            except Exception as e:  # noqa: BLE001 - every failure is reported
                failures.append(f"{fn.__name__}: {e!r}")

        threads = [threading.Thread(target=guarded, args=(fn,))
                   for fn in [catalogue] * 4 + [reports] * 4 + [pings, churn]]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        server.send_signal(signal.SIGTERM)
        out, _ = server.communicate(timeout=60)
        reader.join(timeout=60)
        err = without_access_log("".join(err_lines))
        if server.returncode != 0 or err or out:
            failures.append(f"tradeloom-mcp exited with {server.returncode}; stderr:\n{err[:20000]}")
    for f in failures:
        print("FAIL " + f)
    if failures:
        return 1
    print("concurrent catalogue reads, operator reports, pings and sessions under ThreadSanitizer: "
          "every reply right, no report, exit code 0")
    return 0


if __name__ == "__main__":
    sys.exit(main())
