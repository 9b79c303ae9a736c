"""What the client tests of the built programs share: their tally of checks, the environment they
hand the programs, the tool names, the MCP Inspector's command line, and the demo services they
run against.

Imported by tests/package/package_test.py, tests/inspector/inspector_test.py,
tests/http/http_clients_test.py and tests/tsan/concurrency_test.py.
"""

import json
import os
import secrets
import signal
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PG_SH = os.path.join(ROOT, "scripts", "pg.sh")
FULL_KEY = "tl_demo_full_key"  # the demo commerce service's default full key
# The MCP Inspector's command-line mode, installed by `npm ci` in tests/inspector (scripts/setup.sh).
INSPECTOR = os.path.join(ROOT, "tests", "inspector", "node_modules", "@modelcontextprotocol", "inspector-cli",
                         "build", "cli.js")

CATALOGUE = ["search_products", "get_product", "get_prices", "get_inventory", "get_order_history",
             "get_order_trace"]
CHECKOUT = ["create_checkout_session", "update_checkout_session", "create_payment_intent",
            "complete_checkout_session"]
OPERATOR = ["get_operator_snapshot", "get_sales_dashboard", "get_sales_briefing", "get_sales_packet",
            "get_release_risk", "get_sales_scripts", "get_sales_followups", "get_sales_handoff",
            "get_sales_acceleration_plan", "get_sales_outcome_guide", "get_sales_call_day_checklist",
            "get_calls_cleanup_plan"]


class Checks:
    """Counts the checks that held and prints one line for each, with the detail of a failure."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def expect(self, ok, what, detail=""):
        if ok:
            self.passed += 1
            print(f"  ok    {what}")
        else:
            self.failed += 1
            print(f"  FAIL  {what}")
            if detail:
                print("        " + str(detail)[:3000].replace("\n", "\n        "))

    def tally(self):
        """Prints the last line and returns the exit code."""
        print(f"{self.passed} passed, {self.failed} failed")
        return 1 if self.failed else 0


def base_env(**extra):
    """This process's environment without any setting of the programs' own and without a proxy
    (every peer is on loopback), plus `extra`."""
    drop = ("TRADELOOM_", "DATABASE_", "VAPI_", "TL_TEST_")
    env = {k: v for k, v in os.environ.items() if not k.startswith(drop) and not k.lower().endswith("_proxy")}
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
    env.update(extra)
    return env


def without_access_log(err):
    """A server's standard error without its access log: the lines that are JSON objects with the
    access log's members are dropped (any other JSON-looking line is kept, and so fails a check)."""
    kept = []
    for line in err.splitlines(keepends=True):
        if line.startswith('{"time":'):
            try:
                doc = json.loads(line)
            except ValueError:
                doc = None
            if isinstance(doc, dict) and "status" in doc and "path" in doc:
                continue
        kept.append(line)
    return "".join(kept)


def read_env_file(path):
    """The KEY='value' lines of a settings file that scripts/pg.sh writes."""
    values = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            values[key] = value.strip("'")
    return values


def tool_names(doc):
    return [t.get("name") for t in (doc or {}).get("tools", [])]


def started_service(cmd, env=None):
    """Starts a loopback service that prints "listening on 127.0.0.1:PORT" first; returns
    (process, base URL)."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    line = proc.stdout.readline()
    if not line.startswith("listening on 127.0.0.1:"):
        proc.kill()
        raise RuntimeError(f"{cmd[0]}: unexpected first line {line!r}: {proc.stderr.read()}")
    return proc, "http://" + line.strip().removeprefix("listening on ")


def stopped(proc):
    """Stops a service with SIGTERM; returns its exit code."""
    proc.send_signal(signal.SIGTERM)
    proc.communicate(timeout=30)
    return proc.returncode


class DemoServices:
    """The demo services on loopback, each on a port it picks itself, in a scratch directory that
    also holds `workdir`, an empty working directory for the programs (no .env files):

      commerce_url  the demo commerce service (tradeloom-demo-commerce of `build`);
      provider_url  the voice provider stand-in (demo/vapi_standin.py --demo) with `vapi_key`, a key
                    made up for the run; it logs each request it answers to `vapi_log`;
      db            the DATABASE_* settings of a private PostgreSQL server with the demo rows.

    Used as a context manager: on the way out every service is stopped and the scratch directory
    removed; `commerce_status` is then the commerce service's exit code."""

    def __init__(self, build, prefix):
        self.build = build
        self.scratch = tempfile.mkdtemp(prefix=prefix)
        self.workdir = os.path.join(self.scratch, "work")
        os.mkdir(self.workdir)
        self.pg_dir = os.path.join(self.scratch, "pg")
        self.vapi_key = "vapi_" + secrets.token_hex(12)
        self.vapi_log = os.path.join(self.scratch, "vapi.log")
        self.commerce = self.provider = None
        self.commerce_status = None
        self.pg_started = False

    def __enter__(self):
        try:
            self.commerce, self.commerce_url = started_service(
                [os.path.join(self.build, "tradeloom-demo-commerce"), "--port", "0"])
            self.provider, self.provider_url = started_service(
                [sys.executable, os.path.join(ROOT, "demo", "vapi_standin.py"), "--demo", "--log", self.vapi_log],
                env=dict(os.environ, VAPI_API_KEY=self.vapi_key))
            subprocess.run(["bash", PG_SH, "start", self.pg_dir], check=True, stdout=subprocess.DEVNULL)
            self.pg_started = True
            subprocess.run(["bash", PG_SH, "seed", self.pg_dir, os.path.join(ROOT, "db", "demo_seed.sql")],
                           check=True, stdout=subprocess.DEVNULL)
            self.db = {k: v for k, v in read_env_file(os.path.join(self.pg_dir, "env")).items()
                       if k.startswith("DATABASE_")}
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def operator_env(self, **extra):
        """base_env with the commerce service, the full key, operator mode, the provider and the
        database, plus `extra`."""
        return base_env(TRADELOOM_BASE_URL=self.commerce_url, TRADELOOM_API_KEY=FULL_KEY, TRADELOOM_MCP_OPERATOR="1",
                        VAPI_API_KEY=self.vapi_key, VAPI_BASE_URL=self.provider_url, **self.db, **extra)

    def secrets_in(self, text):
        """Whether the provider key or the database password appears in `text`."""
        return self.vapi_key in text or self.db.get("DATABASE_PASSWORD", "-") in text

    def __exit__(self, *exc):
        if self.commerce:
            self.commerce_status = stopped(self.commerce)
        if self.provider:
            stopped(self.provider)
        if self.pg_started:
            subprocess.run(["bash", PG_SH, "stop", self.pg_dir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", "--", self.scratch])
        return False
