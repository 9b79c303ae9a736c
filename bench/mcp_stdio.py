"""One tradeloom-mcp over its standard input and output, as the benchmark scripts drive it: one
request at a time, line framing, each reply waited for before the next.

Imported by bench/soak.py, bench/stalls.py and bench/tool_calls.py.
"""

import json
import os
import subprocess
import time


def operator_env(**extra):
    """This process's environment in operator mode: TRADELOOM_MCP_OPERATOR=1 and an API key (the
    one set here, else a made-up one), plus `extra`."""
    return dict(os.environ, TRADELOOM_MCP_OPERATOR="1", TRADELOOM_API_KEY=os.environ.get("TRADELOOM_API_KEY", "bench"),
                **extra)


class StdioServer:
    def __init__(self, path, env, cwd=None):
        self.child = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=cwd, env=env)
        self.pid = self.child.pid
        self.requests = 0

    def request(self, method, params=None):
        """Sends one request and reads its reply: (the decoded reply, seconds taken). Raises
        RuntimeError when the server has closed its output."""
        self.requests += 1
        message = {"jsonrpc": "2.0", "id": self.requests, "method": method}
        if params is not None:
            message["params"] = params
        t0 = time.perf_counter()
        self.child.stdin.write((json.dumps(message) + "\n").encode())
        self.child.stdin.flush()
        line = self.child.stdout.readline()
        took = time.perf_counter() - t0
        if not line:
            raise RuntimeError(f"the server closed its output after {self.requests - 1} replies ({method})")
        return json.loads(line), took

    def initialize(self, client_name):
        return self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                           "clientInfo": {"name": client_name, "version": "1"}})

    def close(self):
        """Closes the server's input and waits for it; returns its exit code."""
        self.child.stdin.close()
        return self.child.wait()

    def kill(self):
        self.child.kill()
        self.child.wait()
