#!/usr/bin/env python3
"""A scripted MCP session with tradeloom-mcp, printed as it happens.

Starts tradeloom-mcp as a child process, speaks line-framed JSON-RPC over its standard input
and output, and shows each exchange: "→" a request, "←" its reply. Up to seven parts:

  (a) normal mode with a full key: the catalogue tools, a failing call, a whole checkout,
      and the completion repeated to show that it returns the same order;
  (b) sandbox mode (no key): a read-only key is issued, checkout tools are hidden, and a
      checkout tool called by name is refused by the commerce service;
  (c) the --version and --help switches;
  (d) operator mode (with --pg-env): the 22 tools, and all twelve operator tools run in process
      by the server: the release risk of the repository, the outcome guide, the calls cleanup
      plan, and the sales packet, scripts, follow-ups, handoff, dashboard, acceleration plan,
      call-day checklist, briefing and operator snapshot (sales_session.py);
  (e) the same reports from the operator command line, `tradeloom ... --human`, after
      `tradeloom health` has shown that it reaches the private database;
  (f) the call observability reports from the command line: status, one call, the unresolved
      and stale rows, the provider readback, the reconcile plan and the cleanup plan;
  (g) every sales command word from the command line (crm, sales, operator snapshot), with the
      figures of the demo rows, and the clock-free reports compared with what the tools gave;
  (h) the same server over Streamable HTTP (tradeloom-mcp --http 127.0.0.1:0): a session with a
      bearer key, a whole checkout, and (with --pg-env) one operator report, then SIGTERM.

For (d) and (f) the session runs a stand-in for the voice provider's call-detail endpoint
(vapi_standin.py) on a thread of its own, on 127.0.0.1, with a bearer key made up for this run.
The operator programs get its URL and the key through their environment; the key is never
printed, and every byte the programs write is checked for it. The session also checks which
provider requests each command made: only the stale calls with a provider UUID are read back.

Every step states what it expects; the script exits 1 if any expectation fails, so the demo
doubles as an end-to-end check. Needs a running commerce service (the demo one will do) and,
for (d) and (e), a database started by scripts/pg.sh:

    demo/session.py --base-url http://127.0.0.1:PORT [--server build/tradeloom-mcp]
                    [--pg-env DIR/env [--tradeloom build/tradeloom] [--operator-dir REPO]]

The database settings go to the operator programs through their environment only, never
through a file in the working directory or a command-line argument. The password is read from
--pg-env, never printed, and every byte the programs write is checked for it.

The expectations of (d), (f) and (g) are those of the rows in db/demo_seed.sql and of the provider's
side of them in vapi_standin.demo_calls(); the three change together.
"""

import argparse
import glob
import hashlib
import http.client
import json
import os
import queue
import re
import secrets
import signal
import subprocess
import sys
import threading

sys.dont_write_bytecode = True  # no __pycache__ beside the sources for the import below
from sales_session import sales_commands, sales_tools  # noqa: E402
from vapi_standin import ProviderStandIn, demo_calls  # noqa: E402

REPLY_TIMEOUT_S = 30  # above the bridge's own 20-second limit per commerce request
SECRET_KEYS = {"api_key", "token", "client_secret"}
NORMAL_TOOLS = [
    "search_products", "get_product", "get_prices", "get_inventory", "get_order_history",
    "get_order_trace", "create_checkout_session", "update_checkout_session",
    "create_payment_intent", "complete_checkout_session",
]
READ_TOOLS = NORMAL_TOOLS[:6]
OPERATOR_TOOLS = [
    "get_operator_snapshot", "get_sales_dashboard", "get_sales_briefing", "get_sales_packet",
    "get_release_risk", "get_sales_scripts", "get_sales_followups", "get_sales_handoff",
    "get_sales_acceleration_plan", "get_sales_outcome_guide", "get_sales_call_day_checklist",
    "get_calls_cleanup_plan",
]
# The settings the operator side reads; pg.sh writes them, among others, to its env file.
DATABASE_KEYS = ["DATABASE_HOST", "DATABASE_PORT", "DATABASE_NAME", "DATABASE_USER",
                 "DATABASE_PASSWORD", "DATABASE_SSL_MODE"]
OUTCOMES = ["booked", "transfer_to_human", "callback", "voicemail", "no_answer", "not_interested",
            "wrong_number"]

# The demo's call rows as the call reports must see them (db/demo_seed.sql, demo_calls()).
# Stale and active, with a provider UUID the stand-in answers: one ended with a transcript,
# one still in progress ("in-progress", the provider's word). Readback order is the stale rows' order, newest update first.
ENDED_CALL = ("call-demo-004", "3a7d9e2b-6c41-4b8a-9f05-e1d2c3b4a596")
OPEN_CALL = ("call-demo-005", "f0e1d2c3-b4a5-4968-8776-a5b4c3d2e1f0")
# Stale and active without a provider UUID (no stored response; a mock id), newest first: the
# only rows the cleanup plan may propose.
CANDIDATES = [("call-demo-007", None), ("call-demo-006", "mock-call-20260101-0001")]
READBACK_ORDER = ["call-demo-007", ENDED_CALL[0], OPEN_CALL[0], "call-demo-006"]
PROVIDER_GETS = [("GET", f"/call/{ENDED_CALL[1]}", 200), ("GET", f"/call/{OPEN_CALL[1]}", 200)]


def mask(secret):
    """First four characters and an ellipsis: enough to tell keys apart, not to use one."""
    return secret[:4] + "…" if secret else "(empty)"


def masked(value):
    """A copy of a JSON value with the values of secret-bearing keys masked."""
    if isinstance(value, dict):
        return {k: mask(v) if k in SECRET_KEYS and isinstance(v, str) else masked(v) for k, v in value.items()}
    if isinstance(value, list):
        return [masked(v) for v in value]
    return value


def pretty(value, max_lines=24, indent="    "):
    lines = json.dumps(masked(value), indent=2, ensure_ascii=False).splitlines()
    if len(lines) > max_lines:
        lines = lines[:max_lines] + [f"… ({len(lines) - max_lines} more lines)"]
    return "\n".join(indent + line for line in lines)


def compact(value):
    return json.dumps(masked(value), ensure_ascii=False, separators=(",", ":"))


class Scrubber:
    """Replaces known secrets in what the programs write, before anything is shown or parsed,
    and remembers which one turned up where, so that a leak fails the session instead of being
    printed."""

    def __init__(self):
        self.secrets = []
        self.found_in = []

    def add(self, secret, name):
        if secret:
            self.secrets.append((secret.encode(), name))

    def __call__(self, data, where):
        for secret, name in self.secrets:
            if secret in data:
                self.found_in.append(f"{name} in {where}")
                data = data.replace(secret, b"<redacted>")
        return data


SCRUB = Scrubber()


class Checks:
    def __init__(self):
        self.failed = []

    def expect(self, ok, what):
        print(f"  {'✓' if ok else '✗ FAILED:'} {what}")
        if not ok:
            self.failed.append(what)
        return ok


class McpChild:
    """One tradeloom-mcp process and the JSON-RPC conversation with it."""

    def __init__(self, server, env, cwd=None):
        self.proc = subprocess.Popen(
            [server], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd)
        self.lines = queue.Queue()
        self.stderr_chunks = []
        self.next_id = 1
        threading.Thread(target=self._pump_stdout, daemon=True).start()
        self.stderr_reader = threading.Thread(target=self._pump_stderr, daemon=True)
        self.stderr_reader.start()

    def _pump_stdout(self):
        for line in self.proc.stdout:
            self.lines.put(SCRUB(line, "a tradeloom-mcp reply"))
        self.lines.put(None)

    def _pump_stderr(self):
        for chunk in self.proc.stderr:
            self.stderr_chunks.append(SCRUB(chunk, "the stderr of tradeloom-mcp"))

    def send(self, method, params=None, notification=False):
        msg = {"jsonrpc": "2.0", "method": method}
        if not notification:
            msg["id"] = self.next_id
            self.next_id += 1
        if params is not None:
            msg["params"] = params
        self.proc.stdin.write((json.dumps(msg) + "\n").encode())
        self.proc.stdin.flush()
        return msg.get("id")

    def request(self, method, params=None):
        """Sends a request and returns its reply; raises if none comes or the id is wrong."""
        rid = self.send(method, params)
        try:
            line = self.lines.get(timeout=REPLY_TIMEOUT_S)
        except queue.Empty:
            raise RuntimeError(f"no reply to {method} within {REPLY_TIMEOUT_S} s") from None
        if line is None:
            raise RuntimeError(f"tradeloom-mcp closed its output before answering {method}")
        reply = json.loads(line)
        if reply.get("id") != rid:
            raise RuntimeError(f"reply id {reply.get('id')!r} does not match request id {rid}")
        return reply

    def close(self):
        """Ends the input, waits for the exit; returns (exit code, stderr text)."""
        self.proc.stdin.close()
        code = self.proc.wait(timeout=REPLY_TIMEOUT_S)
        self.stderr_reader.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code, b"".join(self.stderr_chunks).decode(errors="replace")


class McpHttp:
    """tradeloom-mcp --http 127.0.0.1:0 and one Streamable HTTP session with it: each message a
    POST to the URL its standard error names; the same request and send as McpChild."""

    def __init__(self, server, env, cwd=None, bearer=None):
        self.proc = subprocess.Popen([server, "--http", "127.0.0.1:0"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd)
        line = SCRUB(self.proc.stderr.readline(), "the stderr of tradeloom-mcp --http").decode(errors="replace")
        if not line.startswith("tradeloom-mcp: listening on http://127.0.0.1:"):
            self.proc.kill()
            raise RuntimeError(f"tradeloom-mcp --http: unexpected first line {line!r}")
        self.url = line.strip().removeprefix("tradeloom-mcp: listening on ")
        self.conn = http.client.HTTPConnection("127.0.0.1", int(self.url.rsplit(":", 1)[1].split("/")[0]),
                                               timeout=REPLY_TIMEOUT_S)
        self.headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        if bearer:
            self.headers["Authorization"] = "Bearer " + bearer
        self.next_id = 1
        self.statuses = []

    def _post(self, body, method="POST"):
        self.conn.request(method, "/mcp", body=body, headers=self.headers)
        r = self.conn.getresponse()
        data = SCRUB(r.read(), "a tradeloom-mcp HTTP reply")
        self.statuses.append(r.status)
        session = r.getheader("Mcp-Session-Id")
        if session:
            self.headers["Mcp-Session-Id"] = session
            self.headers["MCP-Protocol-Version"] = "2025-06-18"
        return r.status, data

    def send(self, method, params=None, notification=False):
        msg = {"jsonrpc": "2.0", "method": method}
        if not notification:
            msg["id"] = self.next_id
            self.next_id += 1
        if params is not None:
            msg["params"] = params
        return self._post(json.dumps(msg))

    def request(self, method, params=None):
        rid = self.next_id
        status, data = self.send(method, params)
        if status != 200:
            raise RuntimeError(f"{method}: HTTP {status}: {data[:300]!r}")
        reply = json.loads(data)
        if reply.get("id") != rid:
            raise RuntimeError(f"reply id {reply.get('id')!r} does not match request id {rid}")
        return reply

    def close(self):
        """DELETE ends the session, SIGTERM the server; returns (DELETE status, exit code, stderr)."""
        status, _ = self._post(None, "DELETE")
        self.conn.close()
        self.proc.send_signal(signal.SIGTERM)
        _, err = self.proc.communicate(timeout=REPLY_TIMEOUT_S)
        return status, self.proc.returncode, SCRUB(err, "the stderr of tradeloom-mcp --http").decode(errors="replace")


def call_tool(child, name, arguments, max_lines=24):
    """tools/call; prints the exchange and returns (isError, structuredContent, text)."""
    print(f"→ tools/call {name} {compact(arguments)}")
    reply = child.request("tools/call", {"name": name, "arguments": arguments})
    if "result" not in reply:
        print(f"← JSON-RPC error {compact(reply.get('error'))}")
        return True, {}, ""
    result = reply["result"]
    is_error = result.get("isError")
    structured = result.get("structuredContent", {})
    text = result.get("content", [{}])[0].get("text", "")
    if is_error:
        print(f"← tool error: {text}")
    else:
        # The content text carries the same object; show it once.
        print("← " + pretty(structured.get("tradeloom_response", structured), max_lines).lstrip())
    return is_error, structured, text


def child_env(base_url, api_key):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TRADELOOM_") and k != "VERSION" and not k.lower().endswith("_proxy")}
    env["TRADELOOM_BASE_URL"] = base_url
    if api_key is not None:
        env["TRADELOOM_API_KEY"] = api_key
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"  # loopback only, never via a proxy
    return env


def initialize(child, checks, sandbox):
    print('→ initialize {"protocolVersion":"2025-06-18",...}')
    reply = child.request("initialize", {
        "protocolVersion": "2025-06-18", "capabilities": {},
        "clientInfo": {"name": "tradeloom-demo-session", "version": "1"}})
    result = reply.get("result", {})
    info = result.get("serverInfo", {})
    print(f"← {info.get('name')} {info.get('version')}, protocol {result.get('protocolVersion')}")
    print(f"  instructions: {result.get('instructions', '')[:160]}…")
    checks.expect(result.get("protocolVersion") == "2025-06-18" and info.get("name") == "tradeloom-mcp",
                  "initialize names tradeloom-mcp and protocol 2025-06-18")
    checks.expect(("READ-ONLY SANDBOX" in result.get("instructions", "")) == sandbox,
                  f"instructions are the {'sandbox' if sandbox else 'normal'} ones")
    child.send("notifications/initialized", notification=True)
    print("→ notifications/initialized (a notification: no reply)")


def list_tools(child, checks, expected, show=0):
    """tools/list; checks the names and prints the entry at index show in full."""
    print("→ tools/list")
    tools = child.request("tools/list").get("result", {}).get("tools", [])
    names = [t.get("name") for t in tools]
    print(f"← {len(tools)} tools: {', '.join(names)}")
    if len(tools) > show:
        print(f"  entry {show + 1} in full:")
        print(pretty(tools[show], max_lines=40))
    checks.expect(names == expected, f"tools/list has exactly these {len(expected)} tools, in order")


def normal_mode(server, base_url, api_key, checks):
    print(f"\n== (a) normal mode: TRADELOOM_API_KEY={mask(api_key)} TRADELOOM_BASE_URL={base_url}\n")
    child = McpChild(server, child_env(base_url, api_key))
    initialize(child, checks, sandbox=False)
    list_tools(child, checks, NORMAL_TOOLS)

    print("\n-- catalogue reads")
    err, sc, _ = call_tool(child, "search_products", {"query": "wool", "limit": 2})
    products = sc.get("tradeloom_response", {}).get("products", []) if not err else []
    checks.expect(bool(products), "search_products finds the wool throw")
    if not products:
        child.close()
        return
    product = products[0]
    sku = next((s for s in product.get("skus", []) if s.get("available", 0) >= 2), None)
    if not checks.expect(sku is not None, "the product has a SKU with at least 2 in stock"):
        child.close()
        return

    err, sc, _ = call_tool(child, "get_product", {"product_id": product["id"]})
    checks.expect(not err and sc.get("tradeloom_response", {}).get("id") == product["id"],
                  "get_product returns that product")
    err, sc, _ = call_tool(child, "get_prices", {"sku": sku["sku"]})
    prices = sc.get("tradeloom_response", {}).get("prices", [])
    checks.expect(not err and [p.get("sku") for p in prices] == [sku["sku"]], f"get_prices filters to {sku['sku']}")
    err, sc, _ = call_tool(child, "get_inventory", {"sku": sku["sku"]})
    stock_rows = sc.get("tradeloom_response", {}).get("inventory", [])
    stock_before = stock_rows[0].get("available") if len(stock_rows) == 1 else None
    checks.expect(not err and isinstance(stock_before, int), f"get_inventory reports the stock of {sku['sku']}")
    err, sc, _ = call_tool(child, "get_order_history", {"limit": 5})
    checks.expect(not err and len(sc.get("tradeloom_response", {}).get("orders", [])) >= 2,
                  "get_order_history lists the existing orders")
    err, sc, _ = call_tool(child, "get_order_trace", {"order_id": "TL-1001"}, max_lines=80)
    trace = sc.get("tradeloom_response", {})
    checks.expect(not err and trace.get("status_changes") and trace.get("webhook_deliveries"),
                  "get_order_trace by order number shows status changes and webhook attempts")

    print("\n-- a failing call becomes a tool error, not a protocol error")
    err, _, text = call_tool(child, "get_product", {"product_id": "00000000-0000-4000-8000-000000000000"})
    checks.expect(err and text.startswith("Tradeloom returned HTTP 404:"), "unknown product: isError with HTTP 404")

    print("\n-- checkout")
    err, sc, _ = call_tool(child, "create_checkout_session",
                           {"currency": "USD", "line_items": [{"item": {"id": sku["id"]}, "quantity": 2}]})
    session_id = sc.get("tradeloom_response", {}).get("session_id") if not err else None
    if not checks.expect(bool(session_id), "create_checkout_session returns a session_id"):
        child.close()
        return
    err, sc, _ = call_tool(child, "update_checkout_session", {
        "session_id": session_id, "buyer": {"email": "buyer@example.com"}, "fulfillment": {"type": "shipping"}})
    checks.expect(not err and sc.get("tradeloom_response", {}).get("buyer", {}).get("email") == "buyer@example.com",
                  "update_checkout_session attaches the buyer and shipping")
    err, sc, _ = call_tool(child, "create_payment_intent", {"session_id": session_id})
    intent = sc.get("tradeloom_response", {}).get("payment_intent_id", "") if not err else ""
    checks.expect(intent.startswith("pi_"), "create_payment_intent returns a payment_intent_id")
    completion = {"session_id": session_id, "payment_data": {"handler_id": "card", "payment_intent_id": intent}}
    err, sc, _ = call_tool(child, "complete_checkout_session", completion)
    order = sc.get("tradeloom_response", {}).get("order", {}) if not err else {}
    checks.expect(bool(order.get("id")), "complete_checkout_session creates an order")

    print("\n-- completing the same session again (a retry after a time-out, say)")
    err, sc, _ = call_tool(child, "complete_checkout_session", completion)
    again = sc.get("tradeloom_response", {}).get("order", {}) if not err else {}
    checks.expect(not err and again.get("id") == order.get("id"),
                  f"the second completion returns the SAME order ({order.get('order_number')})")
    err, sc, _ = call_tool(child, "get_inventory", {"sku": sku["sku"]})
    rows = sc.get("tradeloom_response", {}).get("inventory", [])
    after = rows[0].get("available") if len(rows) == 1 else None
    checks.expect(isinstance(stock_before, int) and after == stock_before - 2,
                  f"stock went down by 2 once: {stock_before} → {after}")
    err, sc, _ = call_tool(child, "get_order_trace", {"order_id": order.get("order_number", "")})
    trace = sc.get("tradeloom_response", {})
    checks.expect(not err and trace.get("checkout_session_id") == session_id,
                  "the new order's trace points back to the checkout session")

    code, stderr = child.close()
    print(f"\n(input closed: tradeloom-mcp exited with {code}; stderr {'empty' if not stderr else repr(stderr)})")
    checks.expect(code == 0 and stderr == "", "normal mode: exit code 0 and nothing on stderr")


def sandbox_mode(server, base_url, checks):
    print(f"\n== (b) sandbox mode: no TRADELOOM_API_KEY, TRADELOOM_BASE_URL={base_url}\n")
    child = McpChild(server, child_env(base_url, None))
    initialize(child, checks, sandbox=True)
    list_tools(child, checks, READ_TOOLS)
    err, sc, _ = call_tool(child, "get_inventory", {"limit": 3})
    checks.expect(not err and len(sc.get("tradeloom_response", {}).get("inventory", [])) == 3,
                  "a catalogue read works with the sandbox key")
    print("\n-- a hidden checkout tool, called by name anyway")
    err, _, text = call_tool(child, "create_checkout_session",
                             {"currency": "USD", "line_items": [{"item": {"id": "x"}, "quantity": 1}]})
    checks.expect(err and "HTTP 403" in text, "the commerce service refuses it with 403, shown as a tool error")
    code, stderr = child.close()
    print(f"\n(input closed: tradeloom-mcp exited with {code}; its stderr:)")
    for line in stderr.splitlines():
        print(f"    {line}")
    checks.expect(code == 0 and "READ-ONLY SANDBOX mode" in stderr, "sandbox notice on stderr, exit code 0")


def switches(server, checks):
    print("\n== (c) command-line switches\n")
    for switch in ("--version", "--help"):
        print(f"$ tradeloom-mcp {switch}")
        run = subprocess.run([server, switch], capture_output=True, timeout=REPLY_TIMEOUT_S)
        out = run.stdout.decode(errors="replace")
        for line in out.splitlines():
            print(f"    {line}")
        if switch == "--version":
            ok = re.fullmatch(r"tradeloom-mcp \S+\n", out) is not None
        else:
            ok = out.startswith("tradeloom-mcp — Tradeloom MCP server (stdio transport)\n") and "TRADELOOM_API_KEY" in out
        checks.expect(run.returncode == 0 and ok and not run.stderr, f"{switch}: exit code 0 and the expected text")


def read_pg_env(path):
    """The DATABASE_* settings of a KEY='value' file written by scripts/pg.sh; nothing else of it."""
    settings = {}
    with open(path) as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep and key in DATABASE_KEYS:
                settings[key] = value.removeprefix("'").removesuffix("'")
    missing = [k for k in DATABASE_KEYS if k not in settings]
    if missing:
        raise ValueError(f"{path} lacks {', '.join(missing)}")
    return settings


def operator_env(base_url, api_key, database, provider):
    """The normal-mode environment with operator mode on, and the database settings and the
    provider stand-in's URL and key in place of any DATABASE_* or VAPI_* the session itself was
    given."""
    env = {k: v for k, v in child_env(base_url, api_key).items()
           if not k.startswith("DATABASE_") and not k.startswith("VAPI_")}
    env.update(database)
    env.update(provider)
    env["TRADELOOM_MCP_OPERATOR"] = "1"
    return env


def cleanup_set_id(call_ids):
    """The cleanup set identifier the plan must name: the SHA-256 of the sorted ids, one per line."""
    digest = hashlib.sha256("\n".join(sorted(call_ids)).encode()).hexdigest()
    return "cleanup-" + digest[:12]


def show_provider_requests(requests):
    if not requests:
        print("  provider stand-in: no request")
    for method, path, status in requests:
        print(f"  provider stand-in: {method} {path} → {status}")


def git_has_commit(repo, rev):
    run = subprocess.run(["git", "-C", repo, "cat-file", "-e", f"{rev}^{{commit}}"], capture_output=True)
    return run.returncode == 0


def operator_mode(server, base_url, api_key, database, standin, provider, workdir, checks):
    """Part (d); returns the release risk report, the cleanup plan (or {}) and the sales tools'
    reports for parts (e), (f) and (g) to compare with."""
    print(f"\n== (d) operator mode: TRADELOOM_MCP_OPERATOR=1, the full key, DATABASE_* of the private "
          f"server ({database['DATABASE_HOST']}:{database['DATABASE_PORT']}, database "
          f"{database['DATABASE_NAME']}, user {database['DATABASE_USER']}, password set but never shown), "
          f"VAPI_BASE_URL={provider['VAPI_BASE_URL']} (the provider stand-in) and VAPI_API_KEY (made up for "
          f"this run, never shown) in the environment;\n   working directory {workdir}\n")
    child = McpChild(server, operator_env(base_url, api_key, database, provider), cwd=workdir)
    initialize(child, checks, sandbox=False)
    list_tools(child, checks, NORMAL_TOOLS + OPERATOR_TOOLS, show=len(NORMAL_TOOLS) + OPERATOR_TOOLS.index("get_release_risk"))

    print("\n-- the release risk of this repository (git and scripts/release_risk_report.py, run in process)")
    err, sc, _ = call_tool(child, "get_release_risk", {}, max_lines=36)
    report = sc.get("report", {}) if not err else {}
    checks.expect(not err and sc.get("tool") == "get_release_risk" and sc.get("read_only") is True
                  and report.get("command") == "release risk" and isinstance(report.get("ahead_count"), int)
                  and isinstance(report.get("working_tree_dirty"), bool) and bool(report.get("push_recommendation")),
                  "get_release_risk returns the push-risk report under \"report\"")
    commits = report.get("commits") or []
    checks.expect(all(git_has_commit(workdir, c.get("hash", "")) for c in commits),
                  f"the {len(commits)} unpushed commit(s) it lists are commits of this repository")

    print("\n-- the outcome guide (static: no database, no provider)")
    err, sc, _ = call_tool(child, "get_sales_outcome_guide", {}, max_lines=30)
    guide = sc.get("outcome_guide", {}) if not err else {}
    checks.expect(not err and [i.get("outcome") for i in guide.get("items", [])] == OUTCOMES
                  and guide.get("followup_send_enabled") is False and guide.get("live_calling_allowed") is False
                  and guide.get("call_create_enabled") is False,
                  "get_sales_outcome_guide: the seven outcomes in order; follow-up sending, live calling "
                  "and call creation off")

    print("\n-- the calls cleanup plan: the whole call observability chain, the provider read back on loopback")
    standin.take_requests()
    err, sc, _ = call_tool(child, "get_calls_cleanup_plan", {}, max_lines=8)
    plan = sc.get("cleanup_plan", {}) if not err else {}
    requests = standin.take_requests()
    show_cleanup_plan(plan)
    show_provider_requests(requests)
    check_cleanup_plan(plan, requests, checks)

    sales = sales_tools(call_tool, child, cleanup_set_id([cid for cid, _ in CANDIDATES]), checks)

    code, stderr = child.close()
    print(f"\n(input closed: tradeloom-mcp exited with {code}; stderr {'empty' if not stderr else repr(stderr)})")
    checks.expect(code == 0 and stderr == "", "operator mode: exit code 0 and nothing on stderr")
    return report, plan, sales


def show_cleanup_plan(plan):
    """The parts of a cleanup plan a human approves from: candidates, counts, the approval text and
    the SQL preview, whole."""
    if not plan:
        return
    print("  candidates:")
    for item in plan.get("items") or []:
        print(f"    {item.get('call_id')} provider_call_id={item.get('provider_call_id', '(none)')} "
              f"local_status={item.get('local_status')} evidence={item.get('evidence_state')} "
              f"→ {item.get('proposed_status')} / {item.get('proposed_outcome')}")
    print(f"  summary: {compact(plan.get('summary'))}")
    preview = plan.get("sql_preview") or {}
    print(f"  approval_text: {preview.get('approval_text')}")
    print("  sql_preview.transaction_lines:")
    for line in preview.get("transaction_lines") or []:
        print(f"    | {line}")


def check_cleanup_plan(plan, requests, checks):
    """What the plan of the demo rows must say, whichever way it was asked for."""
    summary = plan.get("summary") or {}
    items = plan.get("items") or []
    preview = plan.get("sql_preview") or {}
    lines = preview.get("transaction_lines") or []
    set_id = cleanup_set_id([cid for cid, _ in CANDIDATES])
    checks.expect(plan.get("command") == "calls cleanup-plan" and plan.get("observability_readiness") == "ready"
                  and plan.get("canonical_db_binding_confirmed") is True and plan.get("call_create_enabled") is False
                  and plan.get("live_calling_allowed") is False,
                  "cleanup plan of the private database: ready, canonical binding, live calling and call creation off")
    checks.expect(requests == PROVIDER_GETS,
                  f"the provider was asked, with the right key, about exactly the two stale calls with a UUID "
                  f"({ENDED_CALL[0]}, {OPEN_CALL[0]}), never about the mock, id-less, fresh or finished ones")
    checks.expect([(i.get("call_id"), i.get("provider_call_id")) for i in items] == CANDIDATES
                  and all(i.get("evidence_state") == "readback_unavailable" and i.get("proposed_status") == "cancelled"
                          and i.get("requires_approval") is True for i in items),
                  "the candidates are the id-less and the mock-id call, newest first, each to be cancelled "
                  "with approval; the calls the provider answered for are not among them")
    checks.expect(summary.get("total_readback_items") == 4 and summary.get("cleanup_candidates") == 2
                  and summary.get("manual_review") == 2 and summary.get("candidate_status_counts") == {"queued": 2},
                  "summary: 4 read back, 2 candidates (both queued), 2 for manual review")
    checks.expect(summary.get("cleanup_set_id") == set_id == preview.get("cleanup_set_id")
                  and preview.get("candidate_count") == 2
                  and f"cleanup_set_id={set_id} of 2 stale call artifacts only" in preview.get("approval_text", ""),
                  f"cleanup_set_id is {set_id} (SHA-256 of the sorted candidate ids), and the approval text names it")
    # Each value row names its row by the row's own key (a UUID the seed leaves to the database)
    # beside the call id.
    values = [re.sub(r"^  \('[0-9a-f-]{36}', ", "  ('<row id>', ", line) for line in lines[4:6]] if len(lines) == 26 else []
    checks.expect(len(lines) == 26 and lines[-1] == "ROLLBACK;" and lines.count("BEGIN;") == 1
                  and not any("COMMIT" in line.upper() and not line.startswith("--") for line in lines)
                  and values == ["  ('<row id>', 'call-demo-006'),", "  ('<row id>', 'call-demo-007')"]
                  and any(f"'cleanup_set_id', '{set_id}'" in line for line in lines),
                  "SQL preview: 26 lines, the two rows in call id order, the set id in the event payload, no COMMIT, "
                  "and its last line is ROLLBACK;")


# The line a run at a shell writes when it finds no settings file: the demo's settings come from
# the environment alone, so every command that reads them says so once.
NO_DOTENV = "tradeloom: no .env or .env.local file in "


def run_tradeloom(tradeloom, words, env, workdir, max_lines=16):
    """Runs one operator command; prints it, its output and exit code; returns (code, stdout,
    stderr), stderr less the expected line about the settings' source (printed all the same)."""
    print(f"$ tradeloom {' '.join(words)}")
    run = subprocess.run([tradeloom, *words], capture_output=True, env=env, cwd=workdir, timeout=REPLY_TIMEOUT_S)
    out = SCRUB(run.stdout, f"the output of tradeloom {' '.join(words)}").decode(errors="replace")
    err = SCRUB(run.stderr, f"the stderr of tradeloom {' '.join(words)}").decode(errors="replace")
    lines = out.splitlines()
    for line in lines[:max_lines]:
        print(f"    {line}")
    if len(lines) > max_lines:
        print(f"    … ({len(lines) - max_lines} more lines)")
    for line in err.splitlines():
        print(f"    stderr: {line}")
    print(f"    (exit code {run.returncode})")
    unexpected = "".join(line for line in err.splitlines(keepends=True)
                         if line != f"{NO_DOTENV}{os.path.realpath(workdir)}: the settings come from the environment alone\n")
    return run.returncode, out, unexpected


def operator_commands(tradeloom, env, database, workdir, release_report, checks):
    """Part (e): the same reports from the operator command line."""
    print("\n== (e) the operator command line, same environment and working directory\n")

    code, out, err = run_tradeloom(tradeloom, ["health"], env, workdir, max_lines=30)
    try:
        health = json.loads(out)
    except ValueError:
        health = {}
    config = health.get("config", {})
    checks.expect(code == 0 and not err and health.get("observability_readiness") == "ready"
                  and health.get("canonical_db_binding_confirmed") is True
                  and health.get("database", {}).get("reachable") is True
                  and config.get("database_password_present") is True,
                  "health: canonical binding confirmed, the database answers, readiness \"ready\", exit code 0")
    checks.expect([config.get("database_host"), str(config.get("database_port")), config.get("database_name"),
                   config.get("database_user")] == [database[k] for k in DATABASE_KEYS[:4]],
                  "health reports the private server's host, port, database and user (no .env.local overrode them)")

    code, out, err = run_tradeloom(tradeloom, ["health", "--human"], env, workdir)
    checks.expect(code == 0 and not err and out == "health=ready ready=true canonical_db=true db="
                  f"{config.get('database_url_redacted')}\n",
                  "health --human: one line, ready, canonical binding, the redacted URL")

    code, out, err = run_tradeloom(tradeloom, ["sales", "call-window", "--human"], env, workdir)
    m = re.fullmatch(r"window_status=(open|closed) open=(true|false) california_now=\S+[+-]0[78]:00 "
                     r"weekday=(Mon|Tues|Wednes|Thurs|Fri|Satur|Sun)day live_calling_allowed=false "
                     r"call_create_enabled=false next_window_start=\S+T(09:00:00)[+-]0[78]:00 next=.+\n", out)
    checks.expect(code == 0 and not err and m is not None and (m.group(1) == "open") == (m.group(2) == "true"),
                  "sales call-window --human: one line, California time, live calling and call creation off")

    code, out, err = run_tradeloom(tradeloom, ["sales", "outcome-guide", "--human"], env, workdir)
    lines = out.splitlines()
    checks.expect(code == 0 and not err and len(lines) == 11
                  and lines[0].startswith("sales_outcome_guide read_only=true outcomes=7 live_calling_allowed=false "
                                          "call_create_enabled=false followup_send_enabled=false next=")
                  and [re.match(r"outcome=(\w+) ", line).group(1) if line.startswith("outcome=") else None
                       for line in lines[1:8]] == OUTCOMES
                  and [line.split("=", 1)[0] for line in lines[8:]] == ["do_not_1", "do_not_2", "do_not_3"],
                  "sales outcome-guide --human: header, the seven outcomes, the three do-not actions")

    code, out, err = run_tradeloom(tradeloom, ["release", "risk", "--human"], env, workdir)
    m = re.match(r"release_risk=(\S+) ahead=\d+ changed_files=\d+ frontend_publish_trigger=(true|false) "
                 r"working_tree_dirty=(true|false) approval_required=(true|false) "
                 r"safe_to_push_without_approval=(true|false) branch=\".*\"\n", out)
    checks.expect(code == 0 and not err and m is not None
                  and m.group(1) == release_report.get("push_recommendation"),
                  "release risk --human: the summary line, with the recommendation get_release_risk gave")


def call_reports(tradeloom, env, workdir, standin, mcp_plan, checks):
    """Part (f): the call observability reports from the command line, each with the provider
    requests it made."""
    print("\n== (f) call observability from the operator command line, same environment\n")
    database_only = []

    def run(words, max_lines=16):
        standin.take_requests()
        code, out, err = run_tradeloom(tradeloom, words, env, workdir, max_lines)
        requests = standin.take_requests()
        show_provider_requests(requests)
        checks.expect(code == 0 and not err, f"tradeloom {' '.join(words)}: exit code 0, nothing on stderr")
        return out, requests

    out, requests = run(["calls", "status", "--human"])
    database_only += requests
    checks.expect(out.startswith("readiness=ready ready=true canonical_db=true tables=true active_calls=5 "
                                 "cleanup_required=true calls=[cancelled=0,completed=1,failed=1,in_progress=1,"
                                 "queued=2,ringing=1,started=1] events=4 next=\"run tradeloom calls cleanup-plan "),
                  "calls status: 7 rows, 5 of them active, 4 events; cleanup required, the cleanup plan comes next")

    out, requests = run(["calls", "get", ENDED_CALL[0], "--human"])
    database_only += requests
    checks.expect(out == f"call_id={ENDED_CALL[0]} readiness=ready ready=true canonical_db=true found=true events=1\n",
                  f"calls get {ENDED_CALL[0]}: found, with its one event")

    out, requests = run(["calls", "unresolved", "--human"])
    database_only += requests
    checks.expect(out == "readiness=ready ready=true unresolved=5 stale=4 returned=5 live_calling_allowed=false\n",
                  "calls unresolved: 5 active rows, 4 of them stale, all 5 returned")

    out, requests = run(["calls", "stale-evidence", "--human"])
    database_only += requests
    checks.expect(out.startswith("readiness=ready ready=true total=4 provider_still_open=2 needs_provider_readback=1 "
                                 "next="),
                  "calls stale-evidence: the 4 stale rows; 2 still open by their stored status, 1 without any evidence")

    out, requests = run(["calls", "provider-readback", "--human"])
    checks.expect(out.startswith("readiness=ready ready=true total=4 open=1 terminal=1 transcript_present=1 next="),
                  "calls provider-readback --human: 4 items, 1 still open, 1 terminal with a transcript")
    checks.expect(requests == PROVIDER_GETS, "calls provider-readback --human asked the provider about the two UUID calls")

    # The JSON form, to see how each call was classified.
    out, requests = run(["calls", "provider-readback"], max_lines=0)
    try:
        items = json.loads(out).get("items") or []
    except ValueError:
        items = []
    for item in items:
        print(f"    {item.get('call_id')}: {item.get('evidence_state')} provider_call_id="
              f"{item.get('provider_call_id', '(none)')} provider_status={item.get('provider_status', '(none)')} "
              f"transcript_present={str(item.get('transcript_present')).lower()}")
    by_id = {item.get("call_id"): item for item in items}
    ended, still_open = by_id.get(ENDED_CALL[0], {}), by_id.get(OPEN_CALL[0], {})
    checks.expect([item.get("call_id") for item in items] == READBACK_ORDER and requests == PROVIDER_GETS,
                  "calls provider-readback: the 4 stale calls in stale order, the provider asked about the 2 UUID ones")
    checks.expect(ended.get("evidence_state") == "provider_terminal" and ended.get("provider_status") == "ended"
                  and ended.get("transcript_present") is True
                  and ended.get("provider_ended_at") == standin.calls[ENDED_CALL[1]]["endedAt"],
                  f"{ENDED_CALL[0]}: provider_terminal, ended at the time the provider gives, with its transcript")
    checks.expect(still_open.get("evidence_state") == "provider_still_open"
                  and still_open.get("provider_status") == "in-progress"
                  and still_open.get("provider_call_id") == OPEN_CALL[1],
                  f"{OPEN_CALL[0]}: provider_still_open (the provider says in-progress), read back by the id "
                  f"stored under callId")
    checks.expect(all(by_id.get(cid, {}).get("evidence_state") == "readback_unavailable" for cid, _ in CANDIDATES),
                  "the id-less and the mock-id call: readback_unavailable, no request made")

    out, requests = run(["calls", "reconcile-plan", "--human"])
    database_only += requests
    checks.expect(out.startswith("readiness=ready ready=true unresolved=5 stale=4 groups=4 next="),
                  "calls reconcile-plan: the 5 unresolved rows in 4 groups (pilot, proof, USA launch, unclassified)")

    out, requests = run(["calls", "cleanup-plan", "--human"])
    lines = out.splitlines()
    set_id = cleanup_set_id([cid for cid, _ in CANDIDATES])
    approval = ((mcp_plan.get("sql_preview") or {}).get("approval_text") or "").replace('"', '\\"')
    checks.expect(requests == PROVIDER_GETS, "calls cleanup-plan asked the provider about the two UUID calls only")
    checks.expect(len(lines) == 9
                  and lines[0].startswith(f"readiness=ready ready=true candidates=2 manual_review=2 "
                                          f"cleanup_set_id={set_id} approval=\"{approval}\" next=")
                  and bool(approval) and lines[1] == "status_count_queued=2"
                  and [line.split("=", 1)[0] for line in lines[2:6]] == [f"instruction_{n}" for n in range(1, 5)]
                  and lines[6] == "sql_preview_lines=26 preview_ends_with_rollback=true"
                  and [line.split(" ", 1)[0] for line in lines[7:]] == [f"cleanup_candidate={cid}" for cid, _ in CANDIDATES],
                  f"calls cleanup-plan --human: {set_id} and the approval text of get_calls_cleanup_plan, "
                  "four instructions, a 26-line preview ending in ROLLBACK, the two candidates")
    checks.expect(not database_only, "status, get, unresolved, stale-evidence and reconcile-plan made no provider request")


def http_mode(server, env, api_key, operator_tools, workdir, checks):
    """Part (h): one session over Streamable HTTP with a bearer key."""
    print("\n== (h) Streamable HTTP: tradeloom-mcp --http 127.0.0.1:0, a session with an Authorization bearer key\n")
    child = McpHttp(server, env, cwd=workdir, bearer=api_key)
    print(f"  listening on {child.url} (the line on its standard error)")
    initialize(child, checks, sandbox=False)
    checks.expect(child.statuses == [200, 202], "initialize answered 200 with a session id; the notification 202")
    list_tools(child, checks, NORMAL_TOOLS + (OPERATOR_TOOLS if operator_tools else []))

    print("\n-- a whole checkout over HTTP")
    err, sc, _ = call_tool(child, "search_products", {"query": "wool", "limit": 1}, max_lines=6)
    products = sc.get("tradeloom_response", {}).get("products", []) if not err else []
    sku = next((s for p in products for s in p.get("skus", []) if s.get("available", 0) >= 1), None)
    if not checks.expect(sku is not None, "search_products finds a wool SKU in stock"):
        child.close()
        return
    err, sc, _ = call_tool(child, "create_checkout_session",
                           {"currency": "USD", "line_items": [{"item": {"id": sku["id"]}, "quantity": 1}]}, max_lines=6)
    session_id = sc.get("tradeloom_response", {}).get("session_id") if not err else None
    err, sc, _ = call_tool(child, "update_checkout_session", {
        "session_id": session_id, "buyer": {"email": "buyer@example.com"}, "fulfillment": {"type": "shipping"}},
        max_lines=6)
    err, sc, _ = call_tool(child, "create_payment_intent", {"session_id": session_id}, max_lines=6)
    intent = sc.get("tradeloom_response", {}).get("payment_intent_id", "") if not err else ""
    completion = {"session_id": session_id, "payment_data": {"handler_id": "card", "payment_intent_id": intent}}
    err, sc, _ = call_tool(child, "complete_checkout_session", completion, max_lines=6)
    order = sc.get("tradeloom_response", {}).get("order", {}) if not err else {}
    err, sc, _ = call_tool(child, "complete_checkout_session", completion, max_lines=6)
    again = sc.get("tradeloom_response", {}).get("order", {}) if not err else {}
    checks.expect(bool(order.get("id")) and again.get("id") == order.get("id"),
                  f"the checkout completes over HTTP, and again returns the SAME order ({order.get('order_number')})")

    if operator_tools:
        print("\n-- one operator report over HTTP (served only on loopback)")
        err, sc, _ = call_tool(child, "get_calls_cleanup_plan", {}, max_lines=8)
        plan = sc.get("cleanup_plan", {}) if not err else {}
        lines = (plan.get("sql_preview") or {}).get("transaction_lines") or []
        checks.expect(plan.get("command") == "calls cleanup-plan" and plan.get("canonical_db_binding_confirmed") is True
                      and lines[-1:] == ["ROLLBACK;"],
                      "get_calls_cleanup_plan over HTTP: the canonical binding, a preview ending in ROLLBACK")

    status, code, stderr = child.close()
    # The access log: one JSON line per request; anything else on standard error is reported.
    logged, other = [], []
    for line in stderr.splitlines():
        try:
            logged.append(json.loads(line)) if line.startswith('{"time":') else other.append(line)
        except ValueError:
            other.append(line)
    print(f"\n(DELETE answered {status}; SIGTERM: tradeloom-mcp exited with {code}; its access log has "
          f"{len(logged)} lines, the last {compact(logged[-1]) if logged else None}; other stderr {other!r})")
    checks.expect(status == 204 and code == 0 and not other and len(logged) == len(child.statuses),
                  "DELETE ends the session (204); SIGTERM stops the server with exit code 0; "
                  "one access log line per request")


def find_server():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = glob.glob(os.path.join(root, "build*", "tradeloom-mcp"))
    preferred = os.path.join(root, "build", "tradeloom-mcp")
    if preferred in found:
        return preferred
    return max(found, key=os.path.getmtime) if found else None


def main():
    parser = argparse.ArgumentParser(description="Scripted MCP session with tradeloom-mcp.")
    parser.add_argument("--base-url", required=True, help="commerce API base URL, e.g. http://127.0.0.1:8080")
    parser.add_argument("--server", help="path of tradeloom-mcp (default: the build directory's)")
    parser.add_argument("--api-key", default="tl_demo_full_key", help="full API key for parts (a) and (d)")
    parser.add_argument("--pg-env", help="env file of a server started by scripts/pg.sh: runs parts (d) and (e)")
    parser.add_argument("--tradeloom", help="path of tradeloom (default: beside tradeloom-mcp)")
    parser.add_argument("--operator-dir", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="working directory of the operator programs, inside a git repository with "
                             "scripts/release_risk_report.py (default: this repository)")
    args = parser.parse_args()
    server = args.server or find_server()
    if not server or not os.access(server, os.X_OK):
        print("session: tradeloom-mcp not found; build it or pass --server", file=sys.stderr)
        return 2
    tradeloom = args.tradeloom or os.path.join(os.path.dirname(server), "tradeloom")
    if args.pg_env and not os.access(tradeloom, os.X_OK):
        print("session: tradeloom not found; build it or pass --tradeloom", file=sys.stderr)
        return 2
    sys.stdout.reconfigure(line_buffering=True)

    checks = Checks()
    try:
        normal_mode(server, args.base_url, args.api_key, checks)
        sandbox_mode(server, args.base_url, checks)
        switches(server, checks)
        if args.pg_env:
            database = read_pg_env(args.pg_env)
            SCRUB.add(database["DATABASE_PASSWORD"], "the database password")
            vapi_key = "vapi-demo-" + secrets.token_hex(16)
            SCRUB.add(vapi_key, "the VAPI key")
            standin = ProviderStandIn(demo_calls(), vapi_key).start()
            try:
                print(f"\nvoice provider stand-in at {standin.url} (GET /call/<id>, bearer key made up for this run)")
                provider = {"VAPI_BASE_URL": standin.url, "VAPI_API_KEY": vapi_key}
                env = operator_env(args.base_url, args.api_key, database, provider)
                report, plan, sales = operator_mode(server, args.base_url, args.api_key, database, standin,
                                                    provider, args.operator_dir, checks)
                operator_commands(tradeloom, env, database, args.operator_dir, report, checks)
                call_reports(tradeloom, env, args.operator_dir, standin, plan, checks)
                sales_commands(run_tradeloom, tradeloom, env, args.operator_dir, sales,
                               cleanup_set_id([cid for cid, _ in CANDIDATES]), checks)
                http_mode(server, env, args.api_key, True, args.operator_dir, checks)
            finally:
                standin.stop()
            checks.expect(not SCRUB.found_in, "neither the database password nor the VAPI key appeared in any reply, "
                          "report or error text" + (f" (found: {', '.join(sorted(set(SCRUB.found_in)))})"
                                                    if SCRUB.found_in else ""))
        else:
            print("\n(operator parts (d) to (g) skipped: no --pg-env given)")
            http_mode(server, child_env(args.base_url, None), args.api_key, False, None, checks)
    except (RuntimeError, OSError, ValueError, subprocess.TimeoutExpired) as e:
        checks.expect(False, f"the session ran to its end ({e})")
    if checks.failed:
        print(f"\nsession: {len(checks.failed)} expectation(s) failed:")
        for what in checks.failed:
            print(f"  - {what}")
        return 1
    print("\nsession: every expectation held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
