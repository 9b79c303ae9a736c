#!/usr/bin/env python3
"""Times tool calls against dependencies that stop answering, inside one running tradeloom-mcp.

usage: stalls.py --server PATH --pg-env FILE --dir DIR [--budget SECONDS]

The server runs in operator mode with the time budget given (default: its own, 30 s), from DIR
(a clone of this repository, for the release risk of the snapshot), whose .env this script
writes to point it at the database named in FILE (scripts/pg.sh's env file, demo rows loaded)
or at a stand-in in front of it. Three cases, each as the issue that
asked for them describes it:
  1. a TCP relay in front of PostgreSQL that stops forwarding once a statement names crm_leads
     (a server or network that stalls mid-exchange): get_sales_briefing;
  2. another session holding LOCK TABLE crm_leads IN ACCESS EXCLUSIVE MODE: get_sales_packet and
     get_sales_briefing;
  3. a voice provider that accepts connections and never answers, with the demo's two stale
     calls to read back: get_operator_snapshot.
For each call it prints how long the call took, the budget, and how long the ping sent right
after it took, and whether the call's report says the budget was spent once. Figures are
printed, never asserted; the exit code is non-zero only when the server fails to answer.
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time

from mcp_stdio import StdioServer, operator_env


def read_env(path):
    values = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            values[key] = value.strip("'")
    return values


class StallingRelay:
    """Forwards to 127.0.0.1:port until a client chunk holds `marker`, then forwards nothing."""

    def __init__(self, port, marker):
        self.target, self.marker, self.stalled = port, marker, False
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            client, _ = self.sock.accept()
            server = socket.create_connection(("127.0.0.1", self.target))
            threading.Thread(target=self._pump, args=(client, server, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, False), daemon=True).start()

    def _pump(self, src, dst, from_client):
        while True:
            data = src.recv(65536)
            if not data:
                return
            if from_client and self.marker in data:
                self.stalled = True
            if self.stalled:
                while True:
                    time.sleep(3600)  # holds the connection open, forwards nothing
            dst.sendall(data)


class SilentProvider:
    """Accepts connections into its backlog and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]


def budget_notes(result):
    report = next(iter(result.get("structuredContent", {}).values()), {})
    if result.get("isError"):
        return "tool error: " + result["structuredContent"]["error"][:100]
    notes = []
    if isinstance(report, dict):
        notes = report.get("notes") or []
    spent = [n for n in notes if n.startswith("time budget of ")]
    return "budget note %d time(s), %d note(s) in all" % (len(spent), len(notes))


def run_case(label, args, db, env_extra, tools, cwd):
    env = operator_env(**env_extra)
    if args.budget:
        env["TRADELOOM_TIME_BUDGET_SECONDS"] = str(args.budget)
    with os.fdopen(os.open(os.path.join(cwd, ".env"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        for key in ("HOST", "PORT", "NAME", "USER", "PASSWORD", "SSL_MODE"):
            f.write("DATABASE_%s='%s'\n" % (key, db["DATABASE_" + key]))
    server = StdioServer(args.server, env, cwd)
    try:
        server.initialize("stalls")
        for tool in tools:
            reply, took = server.request("tools/call", {"name": tool})
            _, ping = server.request("ping")
            print("%-28s %-24s call %6.1f s  next ping %6.3f s  %s"
                  % (label, tool, took, ping, budget_notes(reply["result"])), flush=True)
    except RuntimeError as e:
        sys.exit(f"stalls: {e}")
    server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--pg-env", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--budget", type=int, default=0)
    args = parser.parse_args()
    pg = read_env(args.pg_env)
    db = {k: v for k, v in pg.items() if k.startswith("DATABASE_")}
    print("budget: %s" % (str(args.budget) + " s" if args.budget else "the default (30 s)"))

    relay = StallingRelay(int(db["DATABASE_PORT"]), b"crm_leads")
    stalled = dict(db, DATABASE_HOST="127.0.0.1", DATABASE_PORT=str(relay.port))
    run_case("database stalls mid-query", args, stalled, {}, ["get_sales_briefing"], args.dir)

    lock_env = dict(os.environ, PGPASSWORD=pg["TL_PG_OWNER_PASSWORD"])
    holder = subprocess.Popen(
        ["psql", "-X", "-q", "-h", db["DATABASE_HOST"], "-p", db["DATABASE_PORT"], "-U", pg["TL_PG_OWNER_USER"],
         "-d", db["DATABASE_NAME"]], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=lock_env)
    holder.stdin.write(b"BEGIN;\nLOCK TABLE crm_leads IN ACCESS EXCLUSIVE MODE;\nSELECT pg_sleep(100000);\n")
    holder.stdin.flush()
    time.sleep(1)  # the lock is taken before the calls start
    run_case("crm_leads locked", args, db, {}, ["get_sales_packet", "get_sales_briefing"], args.dir)
    holder.kill()
    holder.wait()

    provider = SilentProvider()
    run_case("provider never answers", args, db, {"VAPI_API_KEY": "bench-key", "VAPI_BASE_URL": provider.url},
             ["get_operator_snapshot"], args.dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
