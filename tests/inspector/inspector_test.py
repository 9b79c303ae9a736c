#!/usr/bin/env python3
"""A second real MCP client: the MCP Inspector's command-line mode drives tradeloom-mcp.

usage: inspector_test.py BUILD_DIR

BUILD_DIR holds tradeloom-mcp and tradeloom-demo-commerce (the Release build). The Inspector's
command-line mode is its own npm package, @modelcontextprotocol/inspector-cli (what
`mcp-inspector --cli` runs; without the web client's packages), pinned in
tests/inspector/package-lock.json and installed by scripts/setup.sh with `npm ci`. This script
starts the demo services on loopback, each on a port it picks itself: the demo commerce service, a
private PostgreSQL server with the demo rows (scripts/pg.sh), and the voice provider stand-in
(demo/vapi_standin.py) with a key made up for the run. Then, one Inspector run each, and checks on
what the Inspector prints:

  - tools/list with a full key: the ten commerce tools;
  - tools/list without a key: the six catalogue reads of the read-only sandbox;
  - tools/list in operator mode: the ten and the twelve operator tools, 22 in all;
  - tools/call search_products against the demo catalogue;
  - tools/call get_calls_cleanup_plan in operator mode against the demo rows and the stand-in.

Every server runs in a scratch directory without .env files. Exit code 0 when every check
holds; the last line counts the checks.
"""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from demo_services import CATALOGUE, CHECKOUT, FULL_KEY, INSPECTOR, OPERATOR, Checks, DemoServices, base_env  # noqa: E402
from demo_services import tool_names  # noqa: E402

RUN_TIMEOUT_S = 120


def inspector(server, env, workdir, *method_args):
    """One Inspector run in command-line mode against the server; returns (exit code, decoded
    output or None, raw output)."""
    run = subprocess.run(["node", INSPECTOR, "--cli", server, *method_args], env=env, cwd=workdir,
                         capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
    try:
        doc = json.loads(run.stdout)
    except json.JSONDecodeError:
        doc = None
    return run.returncode, doc, run.stdout + run.stderr


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: inspector_test.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    server = os.path.join(build, "tradeloom-mcp")
    if not os.path.exists(INSPECTOR):
        sys.exit(f"inspector_test: {INSPECTOR} is missing (run scripts/setup.sh --tests, which runs npm ci)")
    checks = Checks()
    with DemoServices(build, "tl-inspector-") as services:
        workdir, commerce_url = services.workdir, services.commerce_url
        full = base_env(TRADELOOM_BASE_URL=commerce_url, TRADELOOM_API_KEY=FULL_KEY)
        sandbox = base_env(TRADELOOM_BASE_URL=commerce_url)
        operator = services.operator_env()

        print("-- tools/list in the three modes")
        for name, env, want in (("full key", full, CATALOGUE + CHECKOUT),
                                ("sandbox", sandbox, CATALOGUE),
                                ("operator", operator, CATALOGUE + CHECKOUT + OPERATOR)):
            code, doc, raw = inspector(server, env, workdir, "--method", "tools/list")
            names = tool_names(doc)
            checks.expect(code == 0 and sorted(names) == sorted(want) and len(names) == len(want),
                          f"{name}: the Inspector lists {len(want)} tools, each once", raw)
            schemas = [t.get("inputSchema", {}).get("type") for t in (doc or {}).get("tools", [])]
            checks.expect(bool(schemas) and all(s == "object" for s in schemas),
                          f"{name}: every tool has an object input schema", raw)

        print("-- tools/call search_products against the demo catalogue")
        code, doc, raw = inspector(server, full, workdir, "--method", "tools/call", "--tool-name", "search_products",
                                   "--tool-arg", "query=wool", "limit=5")
        sc = (doc or {}).get("structuredContent", {})
        products = sc.get("tradeloom_response", {}).get("products", [])
        checks.expect(code == 0 and doc.get("isError") is False and sc.get("tool") == "search_products"
                      and sc.get("path") == "/v1/products" and sc.get("read_only") is True,
                      "search_products: a read-only result for GET /v1/products", raw)
        checks.expect([p.get("name") for p in products] == ["Handwoven Wool Throw"],
                      "search_products: the one woollen product of the demo catalogue", raw)
        text = ((doc or {}).get("content") or [{}])[0].get("text", "")
        checks.expect(text.startswith("{\n  ") and json.loads(text) == sc,
                      "search_products: the text content is the structured result, indented", raw)

        print("-- tools/call get_calls_cleanup_plan in operator mode against the demo rows")
        code, doc, raw = inspector(server, operator, workdir, "--method", "tools/call", "--tool-name",
                                   "get_calls_cleanup_plan")
        plan = (doc or {}).get("structuredContent", {}).get("cleanup_plan", {})
        items = plan.get("items") or []
        summary = plan.get("summary") or {}
        lines = (plan.get("sql_preview") or {}).get("transaction_lines") or []
        checks.expect(code == 0 and doc.get("isError") is False and plan.get("command") == "calls cleanup-plan"
                      and plan.get("observability_readiness") == "ready"
                      and plan.get("canonical_db_binding_confirmed") is True,
                      "cleanup plan: ready, with the canonical database binding confirmed", raw)
        checks.expect(plan.get("live_calling_allowed") is False and plan.get("call_create_enabled") is False,
                      "cleanup plan: live calling and call creation off", raw)
        checks.expect(len(items) >= 1 and summary.get("cleanup_candidates") == len(items)
                      and all(i.get("requires_approval") is True for i in items),
                      "cleanup plan: candidates from the demo rows, each needing approval", raw)
        checks.expect(lines.count("BEGIN;") == 1 and lines[-1:] == ["ROLLBACK;"]
                      and not any("COMMIT" in line.upper() and not line.startswith("--") for line in lines),
                      "cleanup plan: the SQL preview is one transaction that ends in ROLLBACK", raw)
        with open(services.vapi_log) as f:
            provider_lines = f.read().splitlines()
        checks.expect(bool(provider_lines) and all(line.startswith("GET /call/") and line.endswith(" 200")
                                                   for line in provider_lines),
                      f"cleanup plan: the provider stand-in answered {len(provider_lines)} call read-back(s) "
                      "with the run's key", "\n".join(provider_lines))
        checks.expect(not services.secrets_in(raw),
                      "cleanup plan: neither the provider key nor the database password in what the client got")
    checks.expect(services.commerce_status == 0, "the demo commerce service stopped cleanly")
    return checks.tally()


if __name__ == "__main__":
    sys.exit(main())
