/*
 * Drives the MCP server's callTool directly against a loopback fake of the commerce API and checks
 * the envelope each call returns. On success the structuredContent holds the tool, method, path
 * and response, and the same object appears as indented text. On failure isError is set and there
 * is a single error member, echoed as text. The fixture's server() builds a fresh Server per test
 * from a Config aimed at the fake, with operator tools, sandbox mode or a replaced dashboard
 * runner as options, and call() parses the argument text first. Tests then check which request
 * target reached the fake, or that none did.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "mcp/server.h"
#include "ops/config.h"
#include "support/fake_http.h"

namespace tl::mcp {
namespace {

using json::Value;
using test::FakeServer;

class ToolCallTest : public ::testing::Test {
 protected:
  std::string body = R"({"id":"p1","name":"Mug","tags":["<b>"]})";
  // FakeServer records each request, so tests can read requests().back().target. The checkout
  // access token endpoint gets a fixed token, so a tool that asks for one can go on to its real
  // request.
  FakeServer api{[this](const test::SeenRequest& req, httplib::Response& res) {
    if (req.target == "/v1/account/checkout-access-tokens") {
      res.set_content(R"({"token":"tok"})", "application/json");
      return;
    }
    res.set_content(body, "application/json");
  }};

  // With the defaults this is a plain commerce server. A non-null dashboard replaces only the
  // get_sales_dashboard runner and leaves every other operator runner at its default. The API key
  // set here is searched for later in envelopes to show it never leaks.
  Server server(bool operatorMode = false, bool sandbox = false, Runner dashboard = nullptr) {
    Config c;
    c.APIKey = "tl_secret_key_123";
    c.BaseURL = api.url();
    c.OperatorTools = operatorMode;
    c.Sandbox = sandbox;
    if (dashboard) c.OperatorRunners["get_sales_dashboard"] = std::move(dashboard);
    return New(std::move(c)).value();
  }
  // The text of a failure envelope, after checking its shape.
  static std::string errorText(const Value& env) {
    EXPECT_EQ(env["isError"], true);
    EXPECT_EQ(env["structuredContent"].size(), 1u);
    // The text content must equal the structured error string, so the two forms of a failure
    // cannot drift apart.
    EXPECT_EQ(env["content"][0]["text"], env["structuredContent"]["error"]);
    return env["structuredContent"]["error"].get<std::string>();
  }
  // Argument text of null is passed as a null pointer, the way a call with no arguments arrives.
  // Any other value, even {}, is passed by address.
  Value call(const Server& s, const std::string& name, const std::string& args) {
    const Value a = json::parse(args).value();
    return s.callTool(Context::background(), name, a.is_null() ? nullptr : &a);
  }
};

// The id is trimmed, then percent-encoded as a single path segment: "  a/b c  " becomes a%2Fb%20c,
// so the slash cannot add a segment. The text content is the structured object printed with
// two-space indentation and sorted keys.
TEST_F(ToolCallTest, SuccessEnvelopeHoldsTheResultAndItsIndentedText) {
  const Value env = call(server(), "get_product", R"({"product_id":"  a/b c  "})");
  EXPECT_EQ(json::compact(env).value(),
            R"({"content":[{"text":"{\n  \"method\": \"GET\",\n  \"path\": \"/v1/products/a%2Fb%20c\",\n  )"
            R"(\"read_only\": true,\n  \"tool\": \"get_product\",\n  \"tradeloom_response\": {\n    \"id\": \"p1\",\n)"
            R"(    \"name\": \"Mug\",\n    \"tags\": [\n      \"\\u003cb\\u003e\"\n    ]\n  }\n}","type":"text"}],)"
            R"("isError":false,"structuredContent":{"method":"GET","path":"/v1/products/a%2Fb%20c","read_only":true,)"
            R"("tool":"get_product","tradeloom_response":{"id":"p1","name":"Mug","tags":["\u003cb\u003e"]}}})");
  EXPECT_EQ(api.requests().back().target, "/v1/products/a%2Fb%20c");
}

// Blank query values are dropped. The string limit "10" is accepted while a boolean limit is
// dropped, and spaces in query values become +. Arguments a tool does not take are ignored. Only
// an id of exactly "." or ".." is refused, so "..." and "a..b" go out.
TEST_F(ToolCallTest, RoutesReadToolsToTheirPathsAndQueries) {
  const Server s = server();
  struct Case {
    std::string tool, args, target;
  } cases[] = {
      {"search_products", R"({"query":"   ","limit":"10"})", "/v1/products?limit=10"},
      {"search_products", R"({"limit":true})", "/v1/products"},
      {"get_prices", R"({"sku":"AB 1","limit":5})", "/v1/prices?limit=5&sku=AB+1"},
      {"get_inventory", R"({"sku":"X","query":"ignored"})", "/v1/inventory?sku=X"},
      {"get_order_history", R"({"limit":3,"sku":"ignored"})", "/v1/orders?limit=3"},
      {"get_order_trace", R"({"order_id":"#1001"})", "/v1/orders/%231001/trace"},
      {"get_order_trace", R"({"order_id":"..."})", "/v1/orders/.../trace"},
      {"get_product", R"({"product_id":"a..b"})", "/v1/products/a..b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    const Value env = call(s, c.tool, c.args);
    EXPECT_EQ(env["isError"], false);
    EXPECT_EQ(api.requests().back().target, c.target);
  }
}

// Missing or null arguments, wrong types, blank ids, unknown names, and operator tools on a server
// without operator mode all fail before any request is made. A null argument text reads the same
// as {}.
TEST_F(ToolCallTest, ArgumentFailuresSendNothing) {
  const Server s = server();
  struct Case {
    std::string tool, args, want;
  } cases[] = {
      {"get_product", "{}", "product_id is required"},
      {"get_product", "null", "product_id is required"},
      {"get_product", R"({"product_id":42})", "product_id must be a non-empty string"},
      {"get_product", R"({"product_id":"   "})", "product_id must be a non-empty string"},
      {"get_order_trace", "null", "order_id is required"},
      {"search_product", "{}", "unknown tool: search_product"},
      {"", "{}", "unknown tool: "},
      {"get_sales_dashboard", "{}", R"(tool "get_sales_dashboard" is not available on this server)"},
      {"get_calls_cleanup_plan", "{}", R"(tool "get_calls_cleanup_plan" is not available on this server)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    EXPECT_EQ(errorText(call(s, c.tool, c.args)), c.want);
  }
  EXPECT_TRUE(api.requests().empty());
}

// An id of "." or ".." would make a path that a normalising proxy or server routes to
// another endpoint; an id of a megabyte makes no sensible URL. Neither is sent.
TEST_F(ToolCallTest, DotSegmentAndOversizedIdsAreRefusedBeforeAnyRequest) {
  const Server s = server();
  // A 1 MiB id, far past the 2048-byte limit the messages name.
  const std::string huge(1 << 20, 'a');
  struct Case {
    std::string tool, args, want;
  } cases[] = {
      {"get_product", R"({"product_id":"."})", R"(product_id must not be "." or "..")"},
      {"get_product", R"({"product_id":"  ..  "})", R"(product_id must not be "." or "..")"},
      {"get_order_trace", R"({"order_id":".."})", R"(order_id must not be "." or "..")"},
      {"update_checkout_session", R"({"session_id":".."})", R"(session_id must not be "." or "..")"},
      {"complete_checkout_session", R"({"session_id":" . ","payment_data":{}})",
       R"(session_id must not be "." or "..")"},
      {"get_product", R"({"product_id":")" + huge + "\"}", "product_id is longer than 2048 bytes"},
      {"get_order_trace", R"({"order_id":")" + huge + "\"}", "order_id is longer than 2048 bytes"},
      {"create_payment_intent", R"({"session_id":")" + huge + "\"}", "session_id is longer than 2048 bytes"},
  };
  for (const auto& c : cases) {
    // substr keeps the trace readable when the arguments carry the megabyte id.
    SCOPED_TRACE(c.tool + " " + c.args.substr(0, 60));
    EXPECT_EQ(errorText(call(s, c.tool, c.args)), c.want);
  }
  EXPECT_TRUE(api.requests().empty());

  // The longest id accepted goes out whole.
  const std::string longest(2048, 'b');
  EXPECT_EQ(call(s, "get_product", R"({"product_id":")" + longest + "\"}")["isError"], false);
  // 2048 'b' characters need no escaping, so the target is the prefix followed by the id exactly
  // as given.
  EXPECT_EQ(api.requests().back().target, "/v1/products/" + longest);
}

// The replacement runner is called once whatever arguments are sent, and its value becomes the
// structured content. The indented text sorts keys, so "a" prints before "b". A failing runner's
// message becomes the error text unchanged.
TEST_F(ToolCallTest, OperatorToolsCallTheRunnerThatStandsInForThem) {
  int calls = 0;
  // calls counts runner invocations, so the test can later show that the snapshot tool does not
  // reach the replacement.
  const Server s = server(true, false, [&](const Context&) -> Result<Value> {
    ++calls;
    return Value{{"tool", "get_sales_dashboard"}, {"read_only", true}, {"dashboard", {{"b", 1}, {"a", 2}}}};
  });
  const Value env = call(s, "get_sales_dashboard", R"({"ignored":1})");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(env["isError"], false);
  EXPECT_EQ(env["content"][0]["text"],
            "{\n  \"dashboard\": {\n    \"a\": 2,\n    \"b\": 1\n  },\n  \"read_only\": true,\n  \"tool\": "
            "\"get_sales_dashboard\"\n}");

  const Server failing =
      server(true, false, [](const Context&) -> Result<Value> { return fail("database unreachable"); });
  EXPECT_EQ(errorText(call(failing, "get_sales_dashboard", "{}")), "database unreachable");

  // Fields left empty get the default runners, which run the operator command in process: with
  // the default database name the binding is not confirmed, so the packet is written but the
  // command exits with 2, which is a tool failure.
  EXPECT_EQ(errorText(call(s, "get_sales_packet", "{}")), "tradeloom sales packet exited with code 2");
  // The snapshot runs the default dashboard runner, never the replaced field: it fails where
  // the default dashboard fails, and the replacement is not called.
  EXPECT_EQ(errorText(call(s, "get_operator_snapshot", "{}")), "tradeloom sales dashboard exited with code 2");
  EXPECT_EQ(calls, 1);
  // The outcome guide needs neither database nor API, and it succeeds with seven items.
  const Value guide = call(s, "get_sales_outcome_guide", "{}");
  EXPECT_EQ(guide["isError"], false);
  EXPECT_EQ(guide["structuredContent"]["tool"], "get_sales_outcome_guide");
  EXPECT_EQ(guide["structuredContent"]["outcome_guide"]["items"].size(), 7u);
  // None of the operator tools sent anything to the commerce API.
  EXPECT_TRUE(api.requests().empty());
}

// NaN has no JSON form, so writing the result fails. The envelope then carries a fixed message in
// place of the runner's value.
TEST_F(ToolCallTest, ResultsThatCannotBeWrittenBecomeAnEncodeFailure) {
  const Server s = server(true, false, [](const Context&) -> Result<Value> {
    return Value{{"ratio", std::numeric_limits<double>::quiet_NaN()}};
  });
  EXPECT_EQ(errorText(call(s, "get_sales_dashboard", "{}")), "failed to encode tool result");
}

// Sandbox mode does not stop checkout tools from running. The complete call goes out, its
// structured content has no read_only flag, and the body holds only payment_data, because
// session_id is already in the path.
TEST_F(ToolCallTest, CheckoutToolsRunByNameEvenInSandboxMode) {
  body = R"({"order_id":"o1"})";
  const Value env = call(server(false, true), "complete_checkout_session",
                         R"({"session_id":"cs_1","payment_data":{"handler_id":"card","payment_intent_id":"pi"}})");
  EXPECT_EQ(env["isError"], false);
  EXPECT_EQ(env["structuredContent"]["path"], "/ucp/public/checkout/sessions/cs_1/complete");
  EXPECT_FALSE(env["structuredContent"].contains("read_only"));
  const auto seen = api.requests();
  // The complete request is the second one recorded, after the request to the access-token
  // endpoint, so its body is checked at index 1.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, R"({"payment_data":{"handler_id":"card","payment_intent_id":"pi"}})");
}

TEST_F(ToolCallTest, ApiErrorsBecomeToolErrorsAndTheKeyNeverShows) {
  body = "not json";
  const Value env = call(server(), "search_products", "{}");
  const std::string text = errorText(env);
  // rfind with a start of 0 matches only at position 0, so this is a prefix test on the error
  // text.
  EXPECT_EQ(text.rfind("Tradeloom returned non-JSON payload: ", 0), 0u) << text;
  EXPECT_EQ(json::compact(env).value().find("tl_secret_key_123"), std::string::npos);
}

// Whatever a peer sends back, no configured secret reaches a tool result: not in a commerce
// answer (values or member names), not in an operator tool's result or failure.
TEST_F(ToolCallTest, NoConfiguredSecretReachesAToolResult) {
  const std::string vapiKey = "vapi-key-0123456789abcdef", dbPassword = "db-pass<word>-0123";
  // The secrets a run's settings hold (as its .env files would give them) are remembered.
  Settings::Map values;
  values["TRADELOOM_API_KEY"] = "tl_secret_key_123";
  values["VAPI_API_KEY"] = vapiKey;
  values["DATABASE_PASSWORD"] = dbPassword;
  // From here on, every value in these settings is replaced by <redacted> in tool results and
  // failures, which the rest of the test checks.
  ops::rememberSecrets(Settings(values));
  // The API key is echoed inside a value and as a member name, and the VAPI key inside an array,
  // to cover each place a peer could put it.
  body = R"({"echo":"Bearer tl_secret_key_123","tl_secret_key_123":[")" + vapiKey + R"("]})";
  const Value read = call(server(), "search_products", "{}");
  EXPECT_EQ(read["isError"], false);
  EXPECT_EQ(read["structuredContent"]["tradeloom_response"],
            Value::parse(R"({"echo":"Bearer <redacted>","<redacted>":["<redacted>"]})"));

  const Server echoing = server(true, false, [&](const Context&) -> Result<Value> {
    return Value{{"dashboard", {{"note", "password " + dbPassword}}}};
  });
  const Value ok = call(echoing, "get_sales_dashboard", "{}");
  EXPECT_EQ(ok["structuredContent"]["dashboard"]["note"], "password <redacted>");
  const Server failing =
      server(true, false, [&](const Context&) -> Result<Value> { return fail("connect failed: key " + vapiKey); });
  EXPECT_EQ(errorText(call(failing, "get_sales_dashboard", "{}")), "connect failed: key <redacted>");

  for (const Value& env : {read, ok}) {
    const std::string text = json::compact(env).value();
    for (const std::string& secret :
         {std::string("tl_secret_key_123"), vapiKey, dbPassword, std::string("db-pass\\u003cword\\u003e-0123")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
}

}  // namespace
}  // namespace tl::mcp
