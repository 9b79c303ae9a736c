#!/usr/bin/env python3
"""The demo commerce service's HTTP contract, checked over loopback.

usage: commerce_server_test.py PATH_TO_tradeloom-demo-commerce

Each test class starts its own service on a free port and stops it with SIGTERM at the end,
requiring a clean exit (under the sanitizers that also means no leak).
"""

import json
import os
import signal
import socket
import subprocess
import sys
import threading
import unittest
import urllib.error
import urllib.parse
import urllib.request

BINARY = None
FULL_KEY = "tl_demo_full_key"
# SKUs of the demo catalogue.
CHARCOAL = "5d1c7a52-3f0e-4b8a-9c61-2e7f4a9b0c11"  # THROW-WOOL-CHR, 14 in stock
OATMEAL = "8a4e2b19-6c3d-4f75-b0a2-91d8e6c4f722"   # THROW-WOOL-OAT, 3 in stock
WHITE_POUR_OVER = "e7d2a8c1-4b59-4a3e-9f17-6c8b0d2e5f44"  # POUR-STONE-WHT, none in stock
TOTE = "9b0a4c7e-5d13-4f2a-8c69-3e1d7f0b2a66"      # TOTE-CANVAS-NAT, 120 in stock
NAPKINS = "c3b9f1e4-7a28-4d06-8e5b-4f0a2c6d9e33"   # NAPKIN-LIN-4, 40 in stock

# Loopback only: never through a proxy from the environment.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def start(*args):
    proc = subprocess.Popen([BINARY, "--port", "0", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = proc.stdout.readline().decode()
    if not line.startswith("listening on 127.0.0.1:"):
        proc.kill()
        raise RuntimeError(f"unexpected first line {line!r}")
    return proc, "http://" + line.strip().removeprefix("listening on ")


def stop(proc):
    """SIGTERM; returns (exit code, stderr text)."""
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=30)
    return proc.returncode, err.decode(errors="replace")


class Service:
    def __init__(self, base):
        self.base = base

    def call(self, method, path, key=None, token=None, body=None, raw=None):
        """One request; returns (status, decoded JSON body)."""
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Content-Type", "application/json")
        if key is not None:
            req.add_header("X-API-Key", key)
        if token is not None:
            req.add_header("X-Checkout-Token", token)
        try:
            with OPENER.open(req, timeout=20) as resp:
                return resp.status, json.loads(resp.read())
        except urllib.error.HTTPError as e:
            with e:
                return e.code, json.loads(e.read())

    def sandbox_key(self):
        status, doc = self.call("POST", "/bootstrap/sandbox-key", raw=b"{}")
        assert status == 200, doc
        return doc["api_key"]

    def token(self):
        status, doc = self.call("POST", "/v1/account/checkout-access-tokens", key=FULL_KEY, body={"ttl_minutes": 15})
        assert status == 201, doc
        return doc["token"]

    def checkout(self, method, path, body):
        return self.call(method, "/ucp/public/checkout/sessions" + path, token=self.token(), body=body)

    def stock(self, sku_code):
        status, doc = self.call("GET", "/v1/inventory?sku=" + sku_code, key=FULL_KEY)
        assert status == 200, doc
        return doc["inventory"][0]["available"]

    def ready_session(self, sku, quantity=1):
        """A session with buyer, shipping and a payment intent; returns (session id, intent id)."""
        status, doc = self.checkout("POST", "", {"currency": "USD", "line_items": [{"item": {"id": sku}, "quantity": quantity}]})
        assert status == 201, doc
        sid = doc["session_id"]
        status, doc = self.checkout("PUT", "/" + sid, {"buyer": {"email": "a@example.com"}, "fulfillment": {"type": "shipping"}})
        assert status == 200, doc
        status, doc = self.checkout("POST", f"/{sid}/payment-intent", {})
        assert status == 201, doc
        return sid, doc["payment_intent_id"]


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc, base = start()
        cls.svc = Service(base)

    @classmethod
    def tearDownClass(cls):
        code, err = stop(cls.proc)
        if code != 0:
            raise AssertionError(f"service exited with {code} on SIGTERM: {err}")

    def assertError(self, got, status, code):
        self.assertEqual(got[0], status, got[1])
        self.assertEqual(got[1]["error"]["code"], code, got[1])
        self.assertTrue(got[1]["error"]["message"])


class KeysAndReads(ServiceTest):
    READS = ["/v1/products", "/v1/products/0a7f3c21-9e4d-4b6a-8f15-d2c3b4a5e601", "/v1/prices",
             "/v1/inventory", "/v1/orders", "/v1/orders/TL-1001/trace"]

    def test_reads_need_a_known_key(self):
        sandbox = self.svc.sandbox_key()
        self.assertTrue(sandbox.startswith("tl_sandbox_"))
        for path in self.READS:
            with self.subTest(path=path):
                self.assertError(self.svc.call("GET", path), 401, "unauthorized")
                self.assertError(self.svc.call("GET", path, key="tl_sandbox_guessed"), 401, "unauthorized")
                self.assertEqual(self.svc.call("GET", path, key=sandbox)[0], 200)
                self.assertEqual(self.svc.call("GET", path, key=FULL_KEY)[0], 200)

    def test_limit_is_validated_and_applied(self):
        lists = {"/v1/products": "products", "/v1/prices": "prices", "/v1/inventory": "inventory", "/v1/orders": "orders"}
        for path, member in lists.items():
            for bad in ["0", "-1", "abc", "", "1.5", "+2"]:
                with self.subTest(path=path, limit=bad):
                    got = self.svc.call("GET", f"{path}?limit={urllib.parse.quote(bad)}", key=FULL_KEY)
                    self.assertError(got, 400, "invalid_limit")
            with self.subTest(path=path, limit="1"):
                status, doc = self.svc.call("GET", path + "?limit=1", key=FULL_KEY)
                self.assertEqual((status, len(doc[member]), doc["count"]), (200, 1, 1))
            with self.subTest(path=path, limit="huge"):
                status, doc = self.svc.call("GET", path + "?limit=99999999999999999999999", key=FULL_KEY)
                self.assertEqual(status, 200, doc)
                self.assertGreater(len(doc[member]), 1)

    def test_filters(self):
        cases = [
            ("/v1/products?query=market+tote", "products", lambda r: r["name"], ["Canvas Market Tote"]),
            ("/v1/products?query=pour-stone", "products", lambda r: r["name"], ["Stoneware Pour-Over Set"]),
            ("/v1/products?query=nothing-like-this", "products", lambda r: r["name"], []),
            ("/v1/prices?sku=throw-wool-oat", "prices", lambda r: r["sku_id"], [OATMEAL]),
            (f"/v1/prices?sku={TOTE}", "prices", lambda r: r["sku"], ["TOTE-CANVAS-NAT"]),
            ("/v1/inventory?sku=POUR-STONE-WHT", "inventory", lambda r: (r["available"], r["status"]), [(0, "out_of_stock")]),
            ("/v1/inventory?sku=NO-SUCH-SKU", "inventory", lambda r: r["sku"], []),
        ]
        for path, member, pick, want in cases:
            with self.subTest(path=path):
                status, doc = self.svc.call("GET", path, key=FULL_KEY)
                self.assertEqual(status, 200, doc)
                self.assertEqual([pick(r) for r in doc[member]], want)

    def test_unknown_things_are_404_documents(self):
        for path in ["/v1/products/00000000-0000-4000-8000-000000000000", "/v1/orders/TL-9999/trace",
                     "/v1/orders/a%2Fb/trace", "/v1/no-such-endpoint"]:
            with self.subTest(path=path):
                self.assertError(self.svc.call("GET", path, key=FULL_KEY), 404, "not_found")

    def test_trace_by_id_or_number_without_payloads(self):
        _, by_number = self.svc.call("GET", "/v1/orders/tl-1001/trace", key=FULL_KEY)
        status, by_id = self.svc.call("GET", f"/v1/orders/{by_number['order']['id']}/trace", key=FULL_KEY)
        self.assertEqual(status, 200)
        self.assertEqual(by_id, by_number)
        self.assertEqual([c["to"] for c in by_id["status_changes"]], ["created", "paid", "fulfilled"])
        attempts = [(d["event"], d["attempt"], d["outcome"]) for d in by_id["webhook_deliveries"]]
        self.assertIn(("order.created", 1, "failed"), attempts)
        self.assertIn(("order.created", 2, "delivered"), attempts)
        self.assertNotIn("payload", json.dumps(by_id).replace("webhook_payloads_included", ""))


class CheckoutTokens(ServiceTest):
    def test_who_may_have_a_token(self):
        path = "/v1/account/checkout-access-tokens"
        self.assertError(self.svc.call("POST", path, body={"ttl_minutes": 15}), 401, "unauthorized")
        self.assertError(self.svc.call("POST", path, key=self.svc.sandbox_key(), body={"ttl_minutes": 15}),
                         403, "forbidden")
        for body, raw in [({"ttl_minutes": 0}, None), ({"ttl_minutes": 61}, None), ({"ttl_minutes": "15"}, None),
                          ({"ttl_minutes": 1.5}, None), (None, b"[1]"), (None, b"{not json")]:
            with self.subTest(body=body, raw=raw):
                got = self.svc.call("POST", path, key=FULL_KEY, body=body, raw=raw)
                self.assertEqual(got[0], 400, got[1])

    def test_a_token_serves_one_checkout_request(self):
        body = {"currency": "USD", "line_items": [{"item": {"id": NAPKINS}, "quantity": 1}]}
        url = "/ucp/public/checkout/sessions"
        token = self.svc.token()
        self.assertEqual(self.svc.call("POST", url, token=token, body=body)[0], 201)
        self.assertError(self.svc.call("POST", url, token=token, body=body), 401, "invalid_checkout_token")
        self.assertError(self.svc.call("POST", url, body=body), 401, "invalid_checkout_token")
        self.assertError(self.svc.call("POST", url, token="ct_made_up", body=body), 401, "invalid_checkout_token")
        # The API key is not a checkout token.
        self.assertError(self.svc.call("POST", url, key=FULL_KEY, body=body), 401, "invalid_checkout_token")


class Checkout(ServiceTest):
    def test_session_creation_is_validated(self):
        def line(sku, qty):
            return {"item": {"id": sku}, "quantity": qty}
        cases = [
            ({"line_items": [line(TOTE, 1)]}, 400, "invalid_currency"),
            ({"currency": "EUR", "line_items": [line(TOTE, 1)]}, 400, "unsupported_currency"),
            ({"currency": "USD"}, 400, "invalid_line_items"),
            ({"currency": "USD", "line_items": []}, 400, "invalid_line_items"),
            ({"currency": "USD", "line_items": [{"quantity": 1}]}, 400, "invalid_line_items"),
            ({"currency": "USD", "line_items": [line("THROW-WOOL-OAT", 1)]}, 400, "unknown_item"),
            ({"currency": "USD", "line_items": [line(TOTE, 0)]}, 400, "invalid_quantity"),
            ({"currency": "USD", "line_items": [line(TOTE, "1")]}, 400, "invalid_quantity"),
            ({"currency": "USD", "line_items": [line(TOTE, 1.5)]}, 400, "invalid_quantity"),
            ({"currency": "USD", "line_items": [line(TOTE, 100)]}, 400, "invalid_quantity"),
            ({"currency": "USD", "line_items": [line(WHITE_POUR_OVER, 1)]}, 409, "insufficient_stock"),
            ({"currency": "USD", "line_items": [line(OATMEAL, 4)]}, 409, "insufficient_stock"),
            # Repeated lines of one SKU count together.
            ({"currency": "USD", "line_items": [line(OATMEAL, 2), line(OATMEAL, 2)]}, 409, "insufficient_stock"),
        ]
        for body, status, code in cases:
            with self.subTest(body=body):
                self.assertError(self.svc.checkout("POST", "", body), status, code)
        status, doc = self.svc.checkout("POST", "", {"currency": "USD", "line_items": [line(OATMEAL, 3), line(TOTE, 2)]})
        self.assertEqual(status, 201, doc)
        self.assertEqual(doc["totals"], {"subtotal_cents": 3 * 12900 + 2 * 2400, "shipping_cents": 0,
                                         "total_cents": 3 * 12900 + 2 * 2400})

    def test_steps_come_in_order(self):
        status, doc = self.svc.checkout("POST", "", {"currency": "USD", "line_items": [{"item": {"id": TOTE}, "quantity": 1}]})
        sid = doc["session_id"]
        done = {"payment_data": {"handler_id": "card", "payment_intent_id": "pi_demo_x"}}
        self.assertError(self.svc.checkout("POST", f"/{sid}/payment-intent", {}), 409, "buyer_required")
        self.assertError(self.svc.checkout("POST", f"/{sid}/complete", done), 409, "payment_intent_required")
        self.assertError(self.svc.checkout("PUT", f"/{sid}", {"buyer": {"email": "not an address"}}), 400, "invalid_buyer")
        self.assertError(self.svc.checkout("PUT", f"/{sid}", {"fulfillment": {"type": "drone"}}), 400, "invalid_fulfillment")
        self.assertError(self.svc.checkout("PUT", f"/{sid}", {}), 400, "nothing_to_update")
        self.assertEqual(self.svc.checkout("PUT", f"/{sid}", {"buyer": {"email": "b@example.com"}})[0], 200)
        self.assertError(self.svc.checkout("POST", f"/{sid}/payment-intent", {}), 409, "fulfillment_required")
        status, doc = self.svc.checkout("PUT", f"/{sid}", {"fulfillment": {"type": "pickup"}})
        self.assertEqual((status, doc["buyer"], doc["totals"]["total_cents"]), (200, {"email": "b@example.com"}, 2400))

        status, pickup_intent = self.svc.checkout("POST", f"/{sid}/payment-intent", {})
        self.assertEqual((status, pickup_intent["amount_cents"]), (201, 2400))
        # Same amount: the same intent again.
        status, again = self.svc.checkout("POST", f"/{sid}/payment-intent", {})
        self.assertEqual((status, again["payment_intent_id"]), (200, pickup_intent["payment_intent_id"]))
        # Switching to shipping changes the amount, so the pickup intent no longer completes.
        status, doc = self.svc.checkout("PUT", f"/{sid}", {"fulfillment": {"type": "shipping"}})
        self.assertEqual((status, doc["payment_intent_id"], doc["totals"]["total_cents"]), (200, None, 2999))
        stale = {"payment_data": {"handler_id": "card", "payment_intent_id": pickup_intent["payment_intent_id"]}}
        self.assertError(self.svc.checkout("POST", f"/{sid}/complete", stale), 409, "payment_intent_required")
        status, intent = self.svc.checkout("POST", f"/{sid}/payment-intent", {})
        self.assertEqual((status, intent["amount_cents"]), (201, 2999))
        self.assertError(self.svc.checkout("POST", f"/{sid}/complete", stale), 409, "payment_intent_mismatch")
        wrong_handler = {"payment_data": {"handler_id": "cash", "payment_intent_id": intent["payment_intent_id"]}}
        self.assertError(self.svc.checkout("POST", f"/{sid}/complete", wrong_handler), 400, "unsupported_handler")
        self.assertError(self.svc.checkout("POST", f"/{sid}/complete", {}), 400, "invalid_payment_data")

        good = {"payment_data": {"handler_id": "card", "payment_intent_id": intent["payment_intent_id"]}}
        status, doc = self.svc.checkout("POST", f"/{sid}/complete", good)
        self.assertEqual((status, doc["order"]["total_cents"]), (201, 2999))
        self.assertError(self.svc.checkout("PUT", f"/{sid}", {"buyer": {"email": "c@example.com"}}), 409, "session_completed")
        self.assertError(self.svc.checkout("POST", f"/{sid}/payment-intent", {}), 409, "session_completed")
        for path in ["/cs_unknown", "/cs_unknown/payment-intent", "/cs_unknown/complete"]:
            with self.subTest(path=path):
                self.assertError(self.svc.checkout("PUT" if path == "/cs_unknown" else "POST", path, good), 404, "not_found")

    def test_concurrent_completions_make_one_order(self):
        before = self.svc.stock("TOTE-CANVAS-NAT")
        sid, intent = self.svc.ready_session(TOTE, quantity=2)
        body = {"payment_data": {"handler_id": "card", "payment_intent_id": intent}}
        tokens = [self.svc.token() for _ in range(8)]
        results = [None] * len(tokens)

        def complete(i):
            results[i] = self.svc.call("POST", f"/ucp/public/checkout/sessions/{sid}/complete", token=tokens[i], body=body)

        threads = [threading.Thread(target=complete, args=(i,)) for i in range(len(tokens))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        statuses = sorted(status for status, _ in results)
        self.assertEqual(statuses, [200] * 7 + [201])
        self.assertEqual(len({doc["order"]["id"] for _, doc in results}), 1)
        self.assertEqual(self.svc.stock("TOTE-CANVAS-NAT"), before - 2)
        _, orders = self.svc.call("GET", "/v1/orders?limit=100", key=FULL_KEY)
        self.assertEqual([o["id"] for o in orders["orders"]].count(results[0][1]["order"]["id"]), 1)


class CommandLine(unittest.TestCase):
    def test_verbose_log_names_requests_but_no_secrets(self):
        key = "tl_custom_full_key_1234"
        proc, base = start("--verbose", "--api-key", key)
        try:
            svc = Service(base)
            self.assertEqual(svc.call("GET", "/v1/orders", key=FULL_KEY)[0], 401)  # the default key is replaced
            self.assertEqual(svc.call("GET", "/v1/orders", key=key)[0], 200)
            status, doc = svc.call("POST", "/v1/account/checkout-access-tokens", key=key, body={})
            self.assertEqual(status, 201, doc)
            token = doc["token"]
            svc.call("POST", "/ucp/public/checkout/sessions", token=token, body={"currency": "USD"})
        finally:
            code, log = stop(proc)
        self.assertEqual(code, 0, log)
        # One line per request, but in no promised order: the service's worker threads write
        # a request's line after sending its response, so the next request's line can come
        # first on a busy machine.
        self.assertEqual(sorted(log.splitlines()), [
            "GET /v1/orders 200",
            "GET /v1/orders 401",
            "POST /ucp/public/checkout/sessions 400",
            "POST /v1/account/checkout-access-tokens 201",
        ])
        self.assertNotIn(key, log)
        self.assertNotIn(token, log)

    def test_fixed_port_and_bad_arguments(self):
        # A port found free may be taken by another program before the service binds it; then
        # the service says it cannot listen, and another free port is tried.
        for _ in range(5):
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            proc = subprocess.Popen([BINARY, "--port", str(port)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            line = proc.stdout.readline().decode()
            if line:
                break
            _, err = proc.communicate(timeout=30)
            self.assertEqual((proc.returncode, err), (1, f"tradeloom-demo-commerce: cannot listen on 127.0.0.1:{port}\n".encode()))
        code, _ = stop(proc)
        self.assertEqual((line, code), (f"listening on 127.0.0.1:{port}\n", 0))
        for args in (["--port", "x"], ["--port", "70000"], ["--port"], ["--api-key", ""], ["--bogus"]):
            with self.subTest(args=args):
                run = subprocess.run([BINARY, *args], capture_output=True, timeout=30)
                self.assertEqual((run.returncode, run.stdout), (2, b""))
                self.assertTrue(run.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        sys.exit("usage: commerce_server_test.py PATH_TO_tradeloom-demo-commerce")
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
