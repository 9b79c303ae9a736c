#!/usr/bin/env python3
"""tradeloom-mcp --http behind Debian's nginx configured with the README's TLS block, and the
service endpoints read as a scraper and a log shipper read them.

usage: nginx_test.py BUILD_DIR

BUILD_DIR holds tradeloom-mcp and tradeloom-demo-commerce. On loopback this script starts the
demo commerce service, tradeloom-mcp --http 127.0.0.1:0 with a key of its own, and nginx with the
README's `upstream` and `server` block as it stands (the port, the certificate and the listening
address put in), TLS with a throwaway self-signed certificate made by `openssl req`. It checks:

  - through nginx: the Host check passes (and, with the README's `proxy_set_header Host` line
    left out, every request is refused 403: the line is needed); a client without a key is
    remote (the sandbox's 6 tools and its remote notice, not the server's key), one with a key
    gets its 10 tools;
  - keep-alive to the server: requests through nginx on new client connections each, and the
    server's connection counter grows by fewer than the requests;
  - /metrics parsed by a strict reader of the text format (tests/support/prometheus_text.py):
    every family announced, histograms whole, the counts of what was sent;
  - the access log on standard error, each line parsed as JSON: one per request to /mcp, none for
    a probe, the client nginx named as forwarded_for, and no key anywhere in it;
  - /healthz and /readyz as a probe reads them, and TRADELOOM_MCP_LOG=off.

Exit code 0 when every check holds; the last line counts the checks.
"""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import prometheus_text  # noqa: E402
from demo_services import CATALOGUE, CHECKOUT, FULL_KEY, Checks, base_env, started_service, stopped  # noqa: E402

LISTENING = "tradeloom-mcp: listening on "
SERVER_KEY = "tl_server_own_key_never_logged"
INITIALIZE = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}
TIMEOUT_S = 30


def readme_block():
    """The nginx block of the README's TLS section: its indented lines from `upstream` to the
    server block's closing brace."""
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    start = text.index("    upstream tradeloom_mcp {\n")
    end = text.index("\n    }\n", text.index("    server {\n", start)) + len("\n    }\n")
    return "\n".join(line[4:] for line in text[start:end].splitlines()) + "\n"


class Server:
    """tradeloom-mcp --http 127.0.0.1:0; its standard error read as it comes."""

    def __init__(self, binary, env):
        self.proc = subprocess.Popen([binary, "--http", "127.0.0.1:0"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        first = self.proc.stderr.readline()
        if not first.startswith(LISTENING):
            self.proc.kill()
            raise RuntimeError(f"tradeloom-mcp: {first!r}")
        self.port = int(first.strip().rsplit(":", 1)[1].split("/")[0])
        self.err = [first]
        self.reader = threading.Thread(target=lambda: self.err.extend(self.proc.stderr), daemon=True)
        self.reader.start()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=TIMEOUT_S)
        self.reader.join(timeout=TIMEOUT_S)
        return self.proc.returncode, out, "".join(self.err)


def request(conn_factory, method, path, body=None, headers=None):
    conn = conn_factory()
    try:
        conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers or {})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read().decode()
    finally:
        conn.close()


def local(port):
    return lambda: http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT_S)


class Nginx:
    """nginx in the foreground, one process, with `block` inside its http block, on a loopback
    port picked here (picked again when another process took it first)."""

    def __init__(self, scratch, block):
        self.prefix = tempfile.mkdtemp(dir=scratch, prefix="nginx-")
        for attempt in range(5):
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                self.port = s.getsockname()[1]
            conf = os.path.join(self.prefix, "nginx.conf")
            with open(conf, "w") as f:
                f.write(f"daemon off;\nmaster_process off;\npid {self.prefix}/nginx.pid;\n"
                        f"error_log {self.prefix}/error.log;\nevents {{ worker_connections 64; }}\nhttp {{\n"
                        f"access_log off;\nclient_body_temp_path {self.prefix}/body;\n"
                        f"proxy_temp_path {self.prefix}/proxy;\nfastcgi_temp_path {self.prefix}/fastcgi;\n"
                        f"uwsgi_temp_path {self.prefix}/uwsgi;\nscgi_temp_path {self.prefix}/scgi;\n"
                        + block.replace("listen 443 ssl;", f"listen 127.0.0.1:{self.port} ssl;") + "}\n")
            self.proc = subprocess.Popen(["nginx", "-p", self.prefix, "-c", conf, "-e", f"{self.prefix}/error.log"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            deadline = time.monotonic() + TIMEOUT_S
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return
                except OSError:
                    time.sleep(0.05)
            err = self.stop()
            if "Address already in use" not in err:
                raise RuntimeError(f"nginx did not start: {err}")
        raise RuntimeError("nginx: no free port in five tries")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(timeout=TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        err = self.proc.stderr.read()
        try:
            with open(os.path.join(self.prefix, "error.log")) as f:
                err += f.read()
        except OSError:
            pass
        return err


def tls(port, cert):
    context = ssl.create_default_context(cafile=cert)
    return lambda: http.client.HTTPSConnection("localhost", port, timeout=TIMEOUT_S, context=context)


def mcp_headers(session=None, key=None):
    h = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
    if session:
        h["Mcp-Session-Id"] = session
    if key:
        h["Authorization"] = "Bearer " + key
    return h


def session_tools(conn_factory, key=None):
    """initialize, then tools/list; returns (initialize status, instructions, tool names)."""
    status, headers, body = request(conn_factory, "POST", "/mcp", INITIALIZE, mcp_headers(key=key))
    if status != 200:
        return status, body, []
    instructions = json.loads(body)["result"].get("instructions", "")
    session = headers.get("Mcp-Session-Id")
    _, _, listed = request(conn_factory, "POST", "/mcp", {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
                           mcp_headers(session, key))
    return status, instructions, [t["name"] for t in json.loads(listed)["result"]["tools"]]


def scrape(port):
    status, headers, body = request(local(port), "GET", "/metrics")
    if status != 200:
        raise ValueError(f"/metrics: HTTP {status}: {body}")
    return prometheus_text.parse(body), headers


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: nginx_test.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    binary = os.path.join(build, "tradeloom-mcp")
    if not shutil.which("nginx"):
        sys.exit("nginx_test: nginx is missing (run scripts/setup.sh --tests)")
    checks = Checks()
    scratch = tempfile.mkdtemp(prefix="tl-nginx-")
    commerce, commerce_url = started_service([os.path.join(build, "tradeloom-demo-commerce"), "--port", "0"])
    server = nginx = None
    try:
        cert, key = os.path.join(scratch, "cert.pem"), os.path.join(scratch, "key.pem")
        made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                               "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout", key,
                               "-out", cert], capture_output=True, text=True, timeout=60)
        checks.expect(made.returncode == 0, "openssl req makes a throwaway self-signed certificate", made.stderr)

        server = Server(binary, base_env(TRADELOOM_BASE_URL=commerce_url, TRADELOOM_API_KEY=SERVER_KEY))
        block = readme_block().replace("127.0.0.1:8080", f"127.0.0.1:{server.port}") \
            .replace("/etc/ssl/mcp.example.com.crt", cert).replace("/etc/ssl/mcp.example.com.key", key)
        checks.expect("keepalive" in block and "max_conns=32" in block and "proxy_set_header Host" in block,
                      "the README's block has the upstream with keep-alive, max_conns and the Host line", block)

        # Probes, as a service manager or an orchestrator reads them, straight to the server.
        status, headers, body = request(local(server.port), "GET", "/healthz")
        checks.expect(status == 200 and body == "ok\n", "/healthz: 200 ok", (status, body))
        body = ""
        for _ in range(300):
            status, _, body = request(local(server.port), "GET", "/readyz")
            if "not been checked yet" not in body:
                break
            time.sleep(0.1)
        checks.expect(status == 200 and body == "ready\n", "/readyz: ready once the demo commerce service answered",
                      (status, body))

        families, _ = scrape(server.port)
        before = prometheus_text.value(families, "tradeloom_mcp_connections_total")

        nginx = Nginx(scratch, block)
        through = tls(nginx.port, cert)
        status, instructions, tools = session_tools(through)
        checks.expect(status == 200 and tools == CATALOGUE and "READ-ONLY SANDBOX" in instructions
                      and "this session was started without an API key" in instructions
                      and "no TRADELOOM_API_KEY" not in instructions,
                      "through nginx without a key: a remote client, the sandbox's 6 tools and its remote notice",
                      (status, instructions, tools))
        status, _, tools = session_tools(through, FULL_KEY)
        checks.expect(status == 200 and tools == CATALOGUE + CHECKOUT, "through nginx with a bearer key: 10 tools",
                      (status, tools))
        requests = 6
        pings = [request(through, "POST", "/mcp", INITIALIZE, mcp_headers())[0] for _ in range(requests)]
        families, headers = scrape(server.port)
        after = prometheus_text.value(families, "tradeloom_mcp_connections_total")
        sent = 4 + requests  # two sessions of two requests each, and the initializes
        checks.expect(pings == [200] * requests and before is not None and after is not None
                      and after - before < sent,
                      f"keep-alive to the server: {sent} requests through nginx, each on a new client connection, "
                      f"took {None if after is None or before is None else int(after - before)} server connections",
                      (pings, before, after))
        checks.expect(headers.get("Content-Type") == "text/plain; version=0.0.4; charset=utf-8",
                      "/metrics: the text format's content type", headers)
        # What was sent, as the metrics count it (requests to /mcp only; the probes are not counted).
        init_ok = prometheus_text.value(families, "tradeloom_mcp_requests_total", method="initialize",
                                        outcome="ok", status="200", tool="")
        listed = prometheus_text.value(families, "tradeloom_mcp_requests_total", method="tools/list",
                                       outcome="ok", status="200", tool="")
        checks.expect(init_ok == 2 + requests and listed == 2,
                      "/metrics, read by a strict parser: the initializes and tool lists sent", (init_ok, listed))
        checks.expect(prometheus_text.value(families, "tradeloom_mcp_sessions") == 2 + requests
                      and prometheus_text.value(families, "tradeloom_mcp_upstream_failures_total", kind="commerce") == 0,
                      "/metrics: the sessions open, no commerce failure")
        status, _, body = request(through, "GET", "/mcp", None, {"X-Forwarded-For": "203.0.113.9"})
        checks.expect(status == 405, "a GET through nginx reaches the server's refusal", (status, body))
        nginx.stop()

        # The same block without its Host line: nginx names the upstream, which the check refuses.
        bare = Nginx(scratch, block.replace("proxy_set_header Host 127.0.0.1;", ""))
        status, _, body = request(tls(bare.port, cert), "POST", "/mcp", INITIALIZE, mcp_headers())
        bare.stop()
        checks.expect(status == 403 and "Host must name a loopback address" in body,
                      "without `proxy_set_header Host` every request through the upstream block is 403",
                      (status, body))

        code, out, err = server.stop()
        server = None
        lines = err.splitlines()
        log = []
        for line in lines[1:]:
            if line.startswith("tradeloom-mcp: "):
                continue
            log.append(json.loads(line))  # every other line is a JSON object
        expected = 2 * 2 + requests + 1 + 1
        checks.expect(code == 0 and out == "" and len(log) == expected,
                      f"access log: one JSON line per request to /mcp ({expected}), none for the probes", err[-3000:])
        keys = {"time", "remote", "forwarded_for", "method", "path", "rpc_method", "tool", "status", "duration_ms",
                "bytes_in", "bytes_out", "session"}
        checks.expect(all(set(e) == keys for e in log)
                      and all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", e["time"]) for e in log)
                      and all(e["remote"] == "127.0.0.1" and e["forwarded_for"] == "127.0.0.1" for e in log),
                      "access log: every member; RFC 3339 times; the client nginx named as forwarded_for", log[:3])
        checks.expect(SERVER_KEY not in err and FULL_KEY not in err, "no key in the server's standard error")
    finally:
        if nginx:
            nginx.stop()
        if server:
            server.stop()
        stopped(commerce)
    # With the log off, nothing but the listening line.
    commerce, commerce_url = started_service([os.path.join(build, "tradeloom-demo-commerce"), "--port", "0"])
    try:
        quiet = Server(binary, base_env(TRADELOOM_BASE_URL=commerce_url, TRADELOOM_MCP_LOG="off"))
        status = request(local(quiet.port), "POST", "/mcp", INITIALIZE, mcp_headers(key=FULL_KEY))[0]
        code, out, err = quiet.stop()
        checks.expect(status == 200 and code == 0 and err == f"{LISTENING}http://127.0.0.1:{quiet.port}/mcp\n",
                      "TRADELOOM_MCP_LOG=off: nothing on standard error but the listening line", err)
    finally:
        stopped(commerce)
    shutil.rmtree(scratch, ignore_errors=True)
    return checks.tally()


if __name__ == "__main__":
    sys.exit(main())
