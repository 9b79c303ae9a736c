#!/usr/bin/env python3
"""tradeloom-mcp --http under hostile load, on demand (never in CI): how long another session's
ping takes while clients flood the server with large bodies, and how much memory concurrent
large requests hold.

usage: python3 bench/http_hostile.py [--server PATH] [--seconds S]
  --server   the tradeloom-mcp to measure (default: build-release/tradeloom-mcp)
  --seconds  length of each flood (default 8)

The server runs in normal mode with its own key and a commerce base URL on a closed loopback
port (ping needs no commerce call; a tool call with a 1 MiB query fails at the URL bound before
any). The flooding clients come from 127.0.0.10 to 127.0.0.19, so that no address reaches the
server's share of connections; the measuring client comes from 127.0.0.2 and opens a new
connection for every ping, as a new client would. Steps:
  refused   200 connections each sending 1 MiB bodies that the Host check refuses (403),
            reconnecting after each answer;
  decoded   200 connections each sending 1 MiB bodies of 0xFF bytes in a real session, which
            the server must read and decode (400, parse error);
  memory    250 connections sending one 1 MiB tool call each at once; the server's peak
            resident memory (VmHWM) before and after.
Prints, per flood, the pings' median and maximum round trip and how many flood requests were
answered. Figures are printed, never asserted.
"""

import argparse
import multiprocessing
import os
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20
INITIALIZE = b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",' \
             b'"capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}'
PING = b'{"jsonrpc":"2.0","id":2,"method":"ping"}'


def post(port, body, headers=(), host=None):
    head = f"POST /mcp HTTP/1.1\r\nHost: {host or f'127.0.0.1:{port}'}\r\nContent-Type: application/json\r\n"
    head += "".join(h + "\r\n" for h in headers)
    head += f"Content-Length: {len(body)}\r\n\r\n"
    return head.encode() + body


def read_response(sock):
    """Status and headers (lower-cased names) and body of one response; status 0 when closed."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return 0, {}, b""
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return int(lines[0].split()[1]), headers, rest[:length]


def connect(port, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(60)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def exchange(port, request, source="127.0.0.1"):
    with connect(port, source) as s:
        s.sendall(request)
        return read_response(s)


def rss_peak(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)) // 1024


def flood_process(port, request, stop, first, count, answered):
    """`count` flooding clients (numbered from `first`) until the time `stop`; adds the answers."""
    done = [0] * count

    def client(i):
        source = f"127.0.0.{10 + (first + i) % 10}"
        while time.time() < stop:
            try:
                with connect(port, source) as s:
                    s.sendall(request)
                    if read_response(s)[0]:
                        done[i] += 1
            except OSError:
                pass

    threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    with answered.get_lock():
        answered.value += sum(done)


def flood(port, request, seconds, session_ping, connections=200, processes=4):
    """Runs `connections` flooding clients, in processes of their own so that the pinging client
    is not slowed by them, for `seconds` while pinging; returns the ping times and how many
    flood requests were answered."""
    stop = time.time() + seconds
    answered = multiprocessing.Value("i", 0)
    per = connections // processes
    workers = [multiprocessing.Process(target=flood_process, args=(port, request, stop, p * per, per, answered))
               for p in range(processes)]
    for w in workers:
        w.start()
    times = []
    while time.time() < stop:
        t0 = time.monotonic()
        status, _, _ = exchange(port, session_ping, "127.0.0.2")
        times.append(time.monotonic() - t0)
        if status != 200:
            print(f"  ping answered {status}", file=sys.stderr)
        time.sleep(0.1)
    for w in workers:
        w.join()
    return times, answered.value


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default=os.path.join(ROOT, "build-release", "tradeloom-mcp"))
    ap.add_argument("--seconds", type=float, default=8)
    args = ap.parse_args()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TRADELOOM_API_KEY": "bench",
           "TRADELOOM_BASE_URL": "http://127.0.0.1:9", "NO_PROXY": "127.0.0.1"}
    proc = subprocess.Popen([args.server, "--http", "127.0.0.1:0"], env=env, stdin=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stderr.readline()
        m = re.search(r"listening on http://127\.0\.0\.1:(\d+)/mcp", line)
        if not m:
            sys.exit(f"the server did not start: {line}")
        threading.Thread(target=proc.stderr.read, daemon=True).start()
        port = int(m.group(1))
        status, headers, _ = exchange(port, post(port, INITIALIZE), "127.0.0.2")
        session = headers.get("mcp-session-id", "")
        if status != 200 or not session:
            sys.exit(f"initialize answered {status}")
        ping = post(port, PING, [f"Mcp-Session-Id: {session}"])
        print(f"server {args.server}, idle peak memory {rss_peak(proc.pid)} MiB")

        steps = [
            ("refused", post(port, b"\xff" * MIB, host="evil.example")),
            ("decoded", post(port, b"\xff" * MIB, [f"Mcp-Session-Id: {session}"])),
        ]
        for name, request in steps:
            times, answered = flood(port, request, args.seconds, ping)
            print(f"{name:8} another session's ping: median {statistics.median(times) * 1000:7.1f} ms, "
                  f"max {max(times) * 1000:7.1f} ms over {len(times)} pings; "
                  f"{answered} flood requests answered in {args.seconds:g} s")

        before = rss_peak(proc.pid)
        query = b"a" * (MIB - 200)
        call = post(port, b'{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search_products",'
                    b'"arguments":{"query":"' + query + b'"}}}', [f"Mcp-Session-Id: {session}"])
        barrier = threading.Barrier(250)
        statuses = []

        def one(i):
            try:
                with connect(port, f"127.0.0.{10 + i % 10}") as s:
                    barrier.wait()
                    s.sendall(call)
                    statuses.append(str(read_response(s)[0]))
            except (OSError, threading.BrokenBarrierError) as e:
                statuses.append(type(e).__name__)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(250)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        counts = {s: statuses.count(s) for s in sorted(set(statuses))}
        print(f"memory   250 concurrent 1 MiB tool calls: peak resident {rss_peak(proc.pid)} MiB "
              f"(before {before} MiB); statuses {counts}")
    finally:
        proc.terminate()
        proc.wait(timeout=10)


if __name__ == "__main__":
    main()
