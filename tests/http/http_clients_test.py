#!/usr/bin/env python3
"""Real MCP clients over Streamable HTTP against tradeloom-mcp --http.

usage: http_clients_test.py BUILD_DIR

BUILD_DIR holds tradeloom-mcp and tradeloom-demo-commerce. The clients are the npm packages
pinned by the lock files of tests/http (the official TypeScript SDK's Streamable HTTP client,
driven by sdk_client.mjs, and the conformance suite @modelcontextprotocol/conformance) and of
tests/inspector (the MCP Inspector's command-line mode, --transport http), installed by
scripts/setup.sh with `npm ci`. This script starts on loopback, each on a port it picks itself:
the demo commerce service, a private PostgreSQL server with the demo rows (scripts/pg.sh), the
voice provider stand-in with a key made up for the run, and three servers with --http 127.0.0.1:0
whose URL it reads from their standard error:

  - "keyless": no TRADELOOM_API_KEY. The SDK with a bearer key: 10 tools, a catalogue read and a
    whole checkout; the SDK and the Inspector without one: the 6 tools of the sandbox.
  - "own key": TRADELOOM_API_KEY set; the Inspector without a key: 10 tools and a catalogue read;
    the conformance scenarios server-initialize, ping, tools-list and dns-rebinding-protection.
  - "operator": TRADELOOM_MCP_OPERATOR=1 with the database and provider settings; the SDK and
    the Inspector: 22 tools, and two operator reports (the calls cleanup plan and the sales
    dashboard) against the demo rows.
  - "OAuth": --auth oauth with a state directory of its own, its clock driven by faketime (a
    time-stamp file that the test moves on). The SDK signs in end to end with its own OAuth
    support (discovery from the 401, registration, PKCE, the sign-in form filled in by the test in
    place of a person, the code exchange): 10 tools and a whole checkout with the key entered;
    two hours later its access token has expired and the SDK refreshes it; after a restart on
    the same state directory the token still works; the sandbox choice gives 6 tools; and
    neither the key nor any token is found in the state files or the server's output.

Each server is stopped with SIGTERM and must exit with 0, its standard error holding only its
listening line and the access log. Exit code 0 when every check holds; the last line counts the checks.
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from demo_services import CATALOGUE, CHECKOUT, FULL_KEY, INSPECTOR, OPERATOR, Checks, DemoServices, base_env  # noqa: E402
from demo_services import tool_names as tools_of  # noqa: E402
from demo_services import without_access_log  # noqa: E402

SDK_CLIENT = os.path.join(HERE, "sdk_client.mjs")
CONFORMANCE = os.path.join(HERE, "node_modules", "@modelcontextprotocol", "conformance", "dist", "index.js")
RUN_TIMEOUT_S = 120
LISTENING = "tradeloom-mcp: listening on "
SCENARIOS = ["server-initialize", "ping", "tools-list", "dns-rebinding-protection"]


class HttpServer:
    """tradeloom-mcp --http 127.0.0.1:0, standard input from /dev/null, the URL from its line."""

    def __init__(self, binary, env, cwd, extra=()):
        self.proc = subprocess.Popen([binary, "--http", "127.0.0.1:0", *extra], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=cwd)
        self.first = self.proc.stderr.readline()
        if not self.first.startswith(LISTENING):
            self.proc.kill()
            raise RuntimeError(f"tradeloom-mcp --http: unexpected first line {self.first!r}: {self.proc.stderr.read()}")
        self.url = self.first.strip().removeprefix(LISTENING)
        # Read as it comes: the access log would fill the pipe otherwise.
        self.err = []
        self.reader = threading.Thread(target=lambda: self.err.extend(self.proc.stderr), daemon=True)
        self.reader.start()

    def stop(self):
        """SIGTERM; returns (exit code, the rest of standard error less the access log, standard
        output)."""
        self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=30)
        self.reader.join(timeout=30)
        self.full_err = "".join(self.err)
        return self.proc.returncode, without_access_log(self.full_err), out


def run(cmd, env, cwd):
    r = subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
    return r.returncode, r.stdout, r.stderr


def sdk(url, env, cwd, *steps, bearer=None, oauth=None):
    cmd = ["node", SDK_CLIENT, url] + (["--bearer", bearer] if bearer else []) + \
        (["--oauth", *oauth] if oauth else []) + list(steps)
    code, out, err = run(cmd, env, cwd)
    try:
        doc = json.loads(out)
    except json.JSONDecodeError:
        doc = {}
    return code, doc, out + err


def inspector(url, env, cwd, *method_args):
    code, out, err = run(["node", INSPECTOR, "--cli", url, "--transport", "http", *method_args], env, cwd)
    try:
        doc = json.loads(out)
    except json.JSONDecodeError:
        doc = None
    return code, doc, out + err


def check_stopped(checks, name, server):
    code, err, out = server.stop()
    checks.expect(code == 0 and err == "" and out == "",
                  f"{name}: SIGTERM stops it with exit code 0, nothing on stderr but the listening line and the access log",
                  f"exit {code}, stderr {err!r}, stdout {out[:200]!r}")


def keyless(checks, binary, commerce_url, workdir):
    print("-- keyless server: bearer keys and the sandbox")
    server = HttpServer(binary, base_env(TRADELOOM_BASE_URL=commerce_url), workdir)
    env = base_env()
    try:
        code, doc, raw = sdk(server.url, env, workdir, "list", "call:search_products:" + json.dumps({"query": "wool"}),
                             bearer=FULL_KEY)
        checks.expect(code == 0 and doc.get("sessionIdHex32") and doc.get("terminated"),
                      "SDK with a bearer key: a session with an unguessable id, ended by DELETE", raw)
        steps = doc.get("steps") or [{}, {}]
        checks.expect(steps[0].get("tools") == CATALOGUE + CHECKOUT, "SDK with a bearer key: the 10 tools", raw)
        products = ((steps[1].get("structured") or {}).get("tradeloom_response") or {}).get("products") or []
        checks.expect(steps[1].get("isError") is False and [p.get("name") for p in products] == ["Handwoven Wool Throw"],
                      "SDK with a bearer key: search_products finds the wool throw", raw)
        sku = next((s.get("id") for p in products for s in p.get("skus", []) if s.get("available", 0) >= 2), None)

        code, doc, raw = sdk(server.url, env, workdir, f"checkout:{sku}", bearer=FULL_KEY)
        steps = (doc.get("steps") or [{}])[0].get("checkout") or []
        order = lambda s: ((s.get("structured") or {}).get("tradeloom_response") or {}).get("order") or {}
        checks.expect(code == 0 and len(steps) == 5 and not any(s.get("isError") for s in steps)
                      and order(steps[3]).get("id") and order(steps[3]).get("id") == order(steps[4]).get("id"),
                      "SDK with a bearer key: a whole checkout; completing it again returns the same order", raw)

        code, doc, raw = sdk(server.url, env, workdir, "list", "ping")
        steps = doc.get("steps") or [{}, {}]
        checks.expect(code == 0 and steps[0].get("tools") == CATALOGUE and steps[1].get("ping") == {}
                      and "READ-ONLY SANDBOX" in (doc.get("instructions") or ""),
                      "SDK without a key: the read-only sandbox, 6 tools, and ping", raw)
        code, doc, raw = inspector(server.url, env, workdir, "--method", "tools/list")
        checks.expect(code == 0 and tools_of(doc) == CATALOGUE, "Inspector without a key: the 6 tools", raw)
    finally:
        check_stopped(checks, "keyless server", server)


def own_key(checks, binary, commerce_url, workdir):
    print("-- server with its own key: the Inspector and the conformance suite")
    server = HttpServer(binary, base_env(TRADELOOM_BASE_URL=commerce_url, TRADELOOM_API_KEY=FULL_KEY), workdir)
    env = base_env()
    try:
        code, doc, raw = inspector(server.url, env, workdir, "--method", "tools/list")
        checks.expect(code == 0 and tools_of(doc) == CATALOGUE + CHECKOUT, "Inspector: the 10 tools", raw)
        code, doc, raw = inspector(server.url, env, workdir, "--method", "tools/call", "--tool-name", "get_inventory",
                                   "--tool-arg", "limit=3")
        rows = ((doc or {}).get("structuredContent") or {}).get("tradeloom_response", {}).get("inventory", [])
        checks.expect(code == 0 and doc.get("isError") is False and len(rows) == 3,
                      "Inspector: get_inventory reads three rows of the demo catalogue", raw)
        for scenario in SCENARIOS:
            scratch = tempfile.mkdtemp(prefix="tl-conformance-")
            code, out, err = run(["node", CONFORMANCE, "server", "--url", server.url, "--scenario", scenario,
                                  "--output-dir", scratch], env, HERE)
            subprocess.run(["rm", "-rf", "--", scratch])
            tally = re.search(r"Passed: (\d+)/(\d+), (\d+) failed", out)
            checks.expect(code == 0 and tally is not None and tally.group(1) == tally.group(2) != "0"
                          and tally.group(3) == "0", f"conformance scenario {scenario}: every check passes", out + err)
    finally:
        check_stopped(checks, "own-key server", server)


def operator(checks, binary, services):
    print("-- operator mode on loopback: 22 tools and two reports")
    workdir = services.workdir
    server = HttpServer(binary, services.operator_env(), workdir)
    client_env = base_env()
    try:
        code, doc, raw = inspector(server.url, client_env, workdir, "--method", "tools/list")
        checks.expect(code == 0 and tools_of(doc) == CATALOGUE + CHECKOUT + OPERATOR, "Inspector: the 22 tools", raw)
        code, doc, raw = sdk(server.url, client_env, workdir, "list", "call:get_calls_cleanup_plan:{}",
                             "call:get_sales_dashboard:{}")
        steps = doc.get("steps") or [{}, {}, {}]
        checks.expect(code == 0 and steps[0].get("tools") == CATALOGUE + CHECKOUT + OPERATOR, "SDK: the 22 tools", raw)
        plan = (steps[1].get("structured") or {}).get("cleanup_plan") or {}
        lines = (plan.get("sql_preview") or {}).get("transaction_lines") or []
        checks.expect(steps[1].get("isError") is False and plan.get("command") == "calls cleanup-plan"
                      and plan.get("canonical_db_binding_confirmed") is True and lines[-1:] == ["ROLLBACK;"],
                      "SDK: get_calls_cleanup_plan against the demo rows, its preview ending in ROLLBACK", raw)
        dashboard = (steps[2].get("structured") or {}).get("dashboard") or {}
        checks.expect(steps[2].get("isError") is False and dashboard.get("command") == "sales dashboard"
                      and dashboard.get("live_calling_allowed") is False,
                      "SDK: get_sales_dashboard, live calling off", raw)
        code, doc, raw = inspector(server.url, client_env, workdir, "--method", "tools/call", "--tool-name",
                                   "get_sales_outcome_guide")
        guide = ((doc or {}).get("structuredContent") or {}).get("outcome_guide") or {}
        checks.expect(code == 0 and len(guide.get("items") or []) == 7, "Inspector: get_sales_outcome_guide", raw)
        checks.expect(not services.secrets_in(raw),
                      "neither the provider key nor the database password in what a client got")
    finally:
        check_stopped(checks, "operator server", server)


FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def oauth_mode(checks, binary, commerce_url, workdir):
    print("-- OAuth mode: the SDK signs in, checks out, refreshes, and a restart keeps the grant")
    scratch = tempfile.mkdtemp(prefix="tl-oauth-")
    clock = os.path.join(scratch, "clock")
    state_dir = os.path.join(scratch, "state")
    client_file = os.path.join(scratch, "client.json")
    with open(clock, "w") as f:
        f.write("+0\n")
    # The server's clock is the system's, shifted by what the time-stamp file says when it reads it.
    env = base_env(TRADELOOM_BASE_URL=commerce_url, TRADELOOM_MCP_STATE_DIR=state_dir, LD_PRELOAD=FAKETIME_LIB,
                   FAKETIME_TIMESTAMP_FILE=clock, FAKETIME_NO_CACHE="1", DONT_FAKE_MONOTONIC="1")
    client_env = base_env()
    outputs, server_outputs = [], []
    server = HttpServer(binary, env, workdir, ["--auth", "oauth"])
    origin = server.url.removesuffix("/mcp")
    try:
        code, doc, raw = sdk(server.url, client_env, workdir, "list",
                             "call:search_products:" + json.dumps({"query": "wool"}), oauth=(client_file, FULL_KEY))
        outputs.append(raw)
        signed = doc.get("oauth") or {}
        checks.expect(code == 0 and signed.get("signedIn") and (signed.get("page") or {}).get("status") == 200
                      and (signed.get("page") or {}).get("escapedName"),
                      "OAuth: the SDK is sent to the sign-in page, which shows its name escaped", raw)
        redirect = signed.get("redirect") or {}
        checks.expect(redirect.get("status") == 303 and redirect.get("iss") == origin and redirect.get("stateKept"),
                      "OAuth: the form redirects with the code, the client's state and the issuer", raw)
        steps = doc.get("steps") or [{}, {}]
        checks.expect(steps[0].get("tools") == CATALOGUE + CHECKOUT, "OAuth: the 10 tools with the key entered", raw)
        products = ((steps[1].get("structured") or {}).get("tradeloom_response") or {}).get("products") or []
        sku = next((s.get("id") for p in products for s in p.get("skus", []) if s.get("available", 0) >= 2), None)
        code, doc, raw = sdk(server.url, client_env, workdir, f"checkout:{sku}", oauth=(client_file, FULL_KEY))
        outputs.append(raw)
        steps = (doc.get("steps") or [{}])[0].get("checkout") or []
        checks.expect(code == 0 and not (doc.get("oauth") or {}).get("signedIn") and len(steps) == 5
                      and not any(s.get("isError") for s in steps),
                      "OAuth: a whole checkout reaches the commerce service with the key entered, no new sign-in", raw)
        with open(client_file) as f:
            first = json.load(f)["tokens"]
        # Two hours on: the access token has expired, and the SDK refreshes it on the 401.
        with open(clock, "w") as f:
            f.write("+7200\n")
        code, doc, raw = sdk(server.url, client_env, workdir, "list", oauth=(client_file, FULL_KEY))
        outputs.append(raw)
        with open(client_file) as f:
            second = json.load(f)["tokens"]
        checks.expect(code == 0 and (doc.get("oauth") or {}).get("refreshed") and not doc["oauth"].get("signedIn")
                      and (doc.get("steps") or [{}])[0].get("tools") == CATALOGUE + CHECKOUT
                      and second["refresh_token"] != first["refresh_token"],
                      "OAuth: after the access token expires the SDK refreshes it (the refresh token rotates)", raw)
        code, doc, raw = sdk(server.url, client_env, workdir, "list", oauth=(os.path.join(scratch, "sandbox.json"),
                                                                              "sandbox"))
        outputs.append(raw)
        checks.expect(code == 0 and (doc.get("steps") or [{}])[0].get("tools") == CATALOGUE
                      and "READ-ONLY SANDBOX" in (doc.get("instructions") or ""),
                      "OAuth: choosing the sandbox on the sign-in page gives its 6 tools", raw)
    finally:
        code, err, out = server.stop()
        server_outputs.append(server.full_err + out)  # the access log included
    server = HttpServer(binary, env, workdir, ["--auth", "oauth"])
    try:
        code, doc, raw = sdk(server.url, client_env, workdir, "list", oauth=(client_file, FULL_KEY))
        outputs.append(raw)
        checks.expect(code == 0 and not (doc.get("oauth") or {}).get("signedIn")
                      and not doc["oauth"].get("refreshed")
                      and (doc.get("steps") or [{}])[0].get("tools") == CATALOGUE + CHECKOUT,
                      "OAuth: after a restart on the same state directory the token still works", raw)
    finally:
        code, err, out = server.stop()
        server_outputs.append(server.full_err + out)  # the access log included
        checks.expect(code == 0 and err == "" and out == "", "OAuth server: SIGTERM stops it with exit code 0",
                      f"exit {code}, stderr {err!r}")
    stored = b""
    for root, _, files in os.walk(state_dir):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                stored += f.read()
    with open(client_file) as f:
        held = json.load(f)["tokens"]
    secrets = [FULL_KEY, first["access_token"], first["refresh_token"], held["access_token"], held["refresh_token"]]
    checks.expect(len(stored) > 0 and not any(s.encode() in stored for s in secrets),
                  "OAuth: the state files hold neither the key nor any token")
    checks.expect(not any(s in o for s in secrets for o in server_outputs)
                  and not any(s in o for s in secrets[1:] for o in outputs),
                  "OAuth: no key or token in the server's output, no token in what the client printed")
    subprocess.run(["rm", "-rf", "--", scratch])


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: http_clients_test.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    binary = os.path.join(build, "tradeloom-mcp")
    for needed in (SDK_CLIENT, CONFORMANCE, INSPECTOR):
        if not os.path.exists(needed):
            sys.exit(f"http_clients_test: {needed} is missing (run scripts/setup.sh --tests, which runs npm ci)")
    checks = Checks()
    with DemoServices(build, "tl-http-") as services:
        keyless(checks, binary, services.commerce_url, services.workdir)
        own_key(checks, binary, services.commerce_url, services.workdir)
        operator(checks, binary, services)
        oauth_mode(checks, binary, services.commerce_url, services.workdir)
    return checks.tally()


if __name__ == "__main__":
    sys.exit(main())
