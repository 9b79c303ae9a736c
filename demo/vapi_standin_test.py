#!/usr/bin/env python3
"""The voice provider stand-in's contract, against the program as the benchmark starts it:
usage: vapi_standin_test.py [path of vapi_standin.py] (default: beside this file)."""

import http.client
import json
import os
import secrets
import signal
import subprocess
import sys
import tempfile
import unittest

STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vapi_standin.py")
ENDED = "3a7d9e2b-6c41-4b8a-9f05-e1d2c3b4a596"
IN_PROGRESS = "f0e1d2c3-b4a5-4968-8776-a5b4c3d2e1f0"


class StandInTest(unittest.TestCase):
    def setUp(self):
        self.key = "vapi-test-" + secrets.token_hex(8)
        self.scratch = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.scratch.name, "requests.log")
        env = dict(os.environ, VAPI_API_KEY=self.key)
        self.proc = subprocess.Popen([sys.executable, STANDIN, "--demo", "--log", self.log], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline()
        self.assertTrue(first.startswith("listening on 127.0.0.1:"), first)
        self.conn = http.client.HTTPConnection("127.0.0.1", int(first.rsplit(":", 1)[1]), timeout=10)

    def tearDown(self):
        self.conn.close()
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.scratch.cleanup()

    def get(self, path, key=None):
        """One GET on the shared connection, so every test also shows the connection stays open."""
        headers = {"Authorization": f"Bearer {key}"} if key else {}
        self.conn.request("GET", path, headers=headers)
        resp = self.conn.getresponse()
        return resp.status, resp.getheader("Content-Type"), json.loads(resp.read())

    def test_without_the_key_nothing_is_disclosed(self):
        for key in (None, "wrong-key", self.key + "x"):
            for path in (f"/call/{ENDED}", "/call/unknown"):
                status, ctype, body = self.get(path, key)
                self.assertEqual((status, body.get("statusCode")), (401, 401), (key, path))
                self.assertTrue(ctype.startswith("application/json"))
                self.assertNotIn("id", body)

    def test_call_details_and_unknown_ids(self):
        status, _, ended = self.get(f"/call/{ENDED}", self.key)
        self.assertEqual(status, 200)
        self.assertEqual((ended["id"], ended["status"]), (ENDED, "ended"))
        for member in ("startedAt", "endedAt", "assistantId", "phoneNumberId"):
            self.assertTrue(ended[member], member)
        self.assertLess(ended["startedAt"], ended["endedAt"])
        self.assertTrue(ended["transcript"].strip() and ended["messages"])

        # The provider's own word for a call under way, with a hyphen.
        status, _, open_call = self.get(f"/call/{IN_PROGRESS}", self.key)
        self.assertEqual((status, open_call["status"]), (200, "in-progress"))
        self.assertTrue(open_call["startedAt"])
        self.assertFalse({"endedAt", "transcript", "messages"} & open_call.keys())

        for path in ("/call/00000000-0000-4000-8000-000000000000", "/call/", f"/call/{ENDED}/extra",
                     f"/calls/{ENDED}", "/"):
            status, _, body = self.get(path, self.key)
            self.assertEqual((status, body.get("statusCode")), (404, 404), path)

    def test_requests_are_logged_without_the_key_and_sigterm_stops_it(self):
        self.get(f"/call/{ENDED}", self.key)
        self.get(f"/call/{ENDED}", "wrong-key")
        self.get("/call/nope", self.key)
        self.proc.send_signal(signal.SIGTERM)
        out, err = self.proc.communicate(timeout=10)
        self.assertEqual(self.proc.returncode, 0, err)
        with open(self.log) as f:
            log = f.read()
        self.assertEqual(log, f"GET /call/{ENDED} 200\nGET /call/{ENDED} 401\nGET /call/nope 404\n")
        for text in (out, err, log):
            self.assertNotIn(self.key, text)

    def test_refuses_to_start_without_a_key(self):
        env = {k: v for k, v in os.environ.items() if k != "VAPI_API_KEY"}
        run = subprocess.run([sys.executable, STANDIN, "--demo"], env=dict(env, VAPI_API_KEY="  "),
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 2)
        self.assertIn("VAPI_API_KEY", run.stderr)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        STANDIN = sys.argv.pop(1)
    unittest.main()
