#!/usr/bin/env python3
"""A loopback stand-in for the voice provider's call-detail endpoint, for the demo and the benchmark.

Serves one route, GET /call/<id>, on 127.0.0.1 only, the way VAPI's HTTP API does:

  - the request must carry "Authorization: Bearer <key>" with the key this stand-in was given;
    without it, or with another key, the answer is 401 with a JSON error;
  - a known call id gets 200 and the call detail as JSON (id, status, startedAt, endedAt,
    assistantId, phoneNumberId, transcript, messages, ... as far as the call has them);
  - an unknown call id, or any other path, gets 404 with a JSON error; other methods get 405.

Every request is recorded (method, path, status; never a header), so that a caller can tell how
many provider round trips a command made and to which calls. The key is checked but never
written anywhere.

As a module (the demo session runs it in its own process, on a thread):

    standin = ProviderStandIn(demo_calls(), api_key)
    standin.start()            # standin.url is http://127.0.0.1:<port>
    ...                        # standin.take_requests() returns and clears the record
    standin.stop()

As a program (the benchmark runs it beside the commands it times):

    VAPI_API_KEY=... vapi_standin.py (--calls FILE.json | --demo) [--port N] [--log FILE]

FILE.json is one JSON object from call id to call detail. The key comes from the environment
only, never from the command line, where other users could read it. The first line on stdout is
"listening on 127.0.0.1:<port>"; with --log, one line per request ("GET /call/<id> 200") is
appended to FILE and flushed. SIGINT or SIGTERM stops it with exit code 0.
"""

import argparse
import datetime
import hmac
import json
import os
import signal
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def _iso(t):
    return t.astimezone(datetime.timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def demo_calls(now=None):
    """The provider's side of the calls in db/demo_seed.sql that carry a provider call id, with
    times relative to now like the rows themselves, and statuses in the provider's own words
    (queued, ringing, in-progress, ended). The two stale ones are what the readback asks for:
    call-demo-004 ended with a transcript, call-demo-005 is still in progress."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    ago = lambda **kw: now - datetime.timedelta(**kw)

    def call(cid, number, status, created, started=None, ended=None, reason=None, turns=()):
        detail = {"id": cid, "type": "outboundPhoneCall", "status": status, "createdAt": _iso(created),
                  "assistantId": "asst-demo-tessa", "phoneNumberId": "pn-demo-1", "customer": {"number": number}}
        if started:
            detail["startedAt"] = _iso(started)
        if ended:
            detail["endedAt"] = _iso(ended)
            detail["endedReason"] = reason
        if turns:
            detail["transcript"] = "\n".join(f"{role}: {text}" for role, text in turns)
            detail["messages"] = [{"role": "bot" if role == "AI" else "user", "message": text,
                                   "secondsFromStart": 4 * i} for i, (role, text) in enumerate(turns)]
        return detail

    calls = [
        call("d2b6c1e4-3f5a-4c8e-9b1d-7a2e4f6c8b01", "+15625550109", "ended", ago(days=2), ago(days=2, minutes=-1),
             ago(days=2, minutes=-6), "customer-ended-call",
             [("AI", "Hi, this is Tessa calling about an AI automation audit for Anchor Point Marketing."),
              ("User", "Send me the page by email, please.")]),
        call("5e9f0a7c-1b2d-4e3f-8a6b-c4d5e6f70812", "+18055550162", "ended", ago(days=2), None,
             ago(days=2, minutes=-1), "customer-did-not-answer"),
        call("8c4e2a16-7d3b-4f59-a0e1-2b3c4d5e6f70", "+17145550106", "in-progress", ago(minutes=8), ago(minutes=7)),
        call("3a7d9e2b-6c41-4b8a-9f05-e1d2c3b4a596", "+13105550123", "ended", ago(hours=3), ago(hours=3, minutes=-1),
             ago(hours=3, minutes=-5), "customer-ended-call",
             [("AI", "Hi, this is Tessa with Tradeloom. Is this the person who handles wholesale orders?"),
              ("User", "It is, but we are in the middle of inventory this week."),
              ("AI", "Understood. May I send a one-page overview instead of calling again?"),
              ("User", "Sure, email is fine. No more calls, thanks.")]),
        call("f0e1d2c3-b4a5-4968-8776-a5b4c3d2e1f0", "+16195550142", "in-progress", ago(hours=26),
             ago(hours=26, minutes=-1)),
    ]
    return {c["id"]: c for c in calls}


class ProviderStandIn:
    """The stand-in as a server on a thread of the calling process."""

    def __init__(self, calls, api_key, log_path=None, port=0):
        if not api_key:
            raise ValueError("the provider stand-in needs a non-empty API key")
        self.calls = dict(calls)
        self._expected = ("Bearer " + api_key).encode()
        self._log_path = log_path
        self._lock = threading.Lock()
        self._requests = []
        standin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"  # keep-alive, as the real API offers
            disable_nagle_algorithm = True
            server_version = "vapi-standin"
            sys_version = ""

            def do_GET(self):
                standin._answer(self)

            def _refuse_method(self):
                standin._reply(self, 405, {"message": "Method Not Allowed", "statusCode": 405})

            do_POST = do_PUT = do_PATCH = do_DELETE = _refuse_method

            def log_message(self, *args):
                pass  # requests are recorded by the stand-in itself, without headers

        self._server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self._server.daemon_threads = True
        self._thread = None

    @property
    def url(self):
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._thread:
            self._server.shutdown()
            self._thread.join()
            self._thread = None
        self._server.server_close()

    def take_requests(self):
        """The requests served since the last call, as (method, path, status) tuples, in order."""
        with self._lock:
            taken, self._requests = self._requests, []
        return taken

    def _authorized(self, handler):
        given = handler.headers.get("Authorization", "").encode()
        return hmac.compare_digest(given, self._expected)

    def _answer(self, handler):
        path = urllib.parse.urlsplit(handler.path).path
        if not self._authorized(handler):
            self._reply(handler, 401, {"message": "Invalid Key", "error": "Unauthorized", "statusCode": 401})
            return
        prefix = "/call/"
        call_id = urllib.parse.unquote(path[len(prefix):]) if path.startswith(prefix) else None
        detail = self.calls.get(call_id) if call_id and "/" not in call_id else None
        if detail is None:
            self._reply(handler, 404, {"message": "Call not found", "error": "Not Found", "statusCode": 404})
            return
        self._reply(handler, 200, detail)

    def _reply(self, handler, status, body):
        # The body is drained (a GET has none) so that the connection can carry the next request.
        length = int(handler.headers.get("Content-Length") or 0)
        if length > 0:
            handler.rfile.read(length)
        payload = json.dumps(body).encode()
        head = (f"HTTP/1.1 {status} {handler.responses.get(status, ('',))[0]}\r\n"
                "Content-Type: application/json; charset=utf-8\r\n"
                f"Content-Length: {len(payload)}\r\n\r\n").encode()
        # Recorded before the answer leaves: once a client has its answer, a caller that reads
        # the record must find the request in it.
        path = urllib.parse.urlsplit(handler.path).path
        with self._lock:
            self._requests.append((handler.command, path, status))
            if self._log_path:
                with open(self._log_path, "a") as log:
                    log.write(f"{handler.command} {path} {status}\n")
        handler.wfile.write(head + payload)  # one write: no small segment waiting for an ACK


def main():
    parser = argparse.ArgumentParser(description="Loopback stand-in for the voice provider's call detail.")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--calls", help="JSON object from call id to call detail")
    source.add_argument("--demo", action="store_true", help="the calls of db/demo_seed.sql")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: a free one)")
    parser.add_argument("--log", help="append one line per request to this file")
    args = parser.parse_args()
    api_key = os.environ.get("VAPI_API_KEY", "").strip()
    if not api_key:
        print("vapi_standin: VAPI_API_KEY must be set in the environment", file=sys.stderr)
        return 2
    if args.calls:
        with open(args.calls) as f:
            calls = json.load(f)
        if not isinstance(calls, dict):
            print("vapi_standin: --calls must hold one JSON object", file=sys.stderr)
            return 2
    else:
        calls = demo_calls()

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    standin = ProviderStandIn(calls, api_key, args.log, args.port)
    standin.start()
    print(f"listening on {standin.url.removeprefix('http://')}", flush=True)
    stop.wait()
    standin.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
