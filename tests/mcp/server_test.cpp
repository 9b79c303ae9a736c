/*
 * Tests the JSON-RPC dispatcher Server that New builds from a Config. The tests pin the exact
 * reply bytes for ping, errors, tools/call parameters and initialize, and show that
 * notifications/initialized gets no reply and that invalid UTF-8 is replaced. They check the
 * sandbox instructions and the hidden checkout tools, how New normalises a Config, and the reply
 * bound and time budget that an operator runner sees.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>

namespace tl::mcp {
namespace {

// value() assumes New succeeds, which a non-empty key like "k" gives.
Server makeServer(bool sandbox = false, bool operatorTools = false, std::string version = "1.2.3") {
  Config c;
  c.APIKey = "k";
  c.BaseURL = "http://127.0.0.1:9";
  c.Sandbox = sandbox;
  c.OperatorTools = operatorTools;
  c.Version = std::move(version);
  return New(std::move(c)).value();
}

std::string reply(const Server& s, std::string_view body) { return s.handle(body).value_or("<none>"); }

// The initialize result for version 1.2.3; the cases below get it even when the client asks for
// another protocol version.
const char kNormalInit[] =
    R"({"capabilities":{"tools":{"listChanged":false}},"instructions":"Tradeloom MCP exposes commerce tools for AI )"
    R"(agents: read the catalog (search_products), inspect transaction outcomes (get_order_trace), and run an )"
    R"(idempotent checkout (create_checkout_session ... complete_checkout_session). Configure TRADELOOM_API_KEY and )"
    R"(TRADELOOM_BASE_URL before use.","protocolVersion":"2025-06-18","serverInfo":{"name":"tradeloom-mcp",)"
    R"("version":"1.2.3"}})";

TEST(Dispatch, RepliesByteForByte) {
  const Server s = makeServer();
  // clang-format off
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"id":"abc","method":"ping","jsonrpc":"1.0"})", R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
      {R"({"id":12345678901234567890123456789,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":12345678901234567890123456789,"result":{}})"},
      {R"({"id":1.50,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.50,"result":{}})"},
      {R"({"id": [ 1, {"a" : "<x>"} ],"method":"ping"})", R"({"jsonrpc":"2.0","id":[1,{"a":"\u003cx\u003e"}],"result":{}})"},
      {R"({"id":"\u0041","method":"ping"})", R"({"jsonrpc":"2.0","id":"\u0041","result":{}})"},
      {R"({"id":1,"id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"method":"notifications/cancelled"})", R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found"}})"},
      {R"({"id":3,"method":"Ping"})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found"}})"},
      {R"({"id":3,"method":"TOOLS/LIST"})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found"}})"},
      {R"({"id":3})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found"}})"},
      {R"({"id":3,"method":null})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found"}})"},
      {R"({"id":3,"method":5})", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC payload"}})"},
      {R"([{"id":1,"method":"ping"}])", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC payload"}})"},
      {R"({"id":1,"method":"ping")", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC payload"}})"},
      {"", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC payload"}})"},
      {R"("ping")", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC payload"}})"},
      {R"({"id":4,"method":"tools/call"})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid tools/call params"}})"},
      {R"({"id":4,"method":"tools/call","params":[]})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid tools/call params"}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":5}})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid tools/call params"}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"x","arguments":[1]}})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid tools/call params"}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"x","arguments":"a"}})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid tools/call params"}})"},
      {R"({"id":5,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"unknown tool: ","type":"text"}],"isError":true,"structuredContent":{"error":"unknown tool: "}}})"},
      {R"({"id":5,"method":"tools/call","params":null})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"unknown tool: ","type":"text"}],"isError":true,"structuredContent":{"error":"unknown tool: "}}})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"search_product","arguments":null}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"unknown tool: search_product","type":"text"}],"isError":true,"structuredContent":{"error":"unknown tool: search_product"}}})"},
      {R"({"id":6,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       std::string(R"({"jsonrpc":"2.0","id":6,"result":)") + kNormalInit + "}"},
      {R"({"method":"initialize"})", std::string(R"({"jsonrpc":"2.0","result":)") + kNormalInit + "}"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(reply(s, c.in), c.want);
  }
  EXPECT_FALSE(s.handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").has_value());
  // notifications/initialized gets no reply, even when it carries an id.
  EXPECT_FALSE(s.handle(R"({"id":9,"method":"notifications/initialized"})").has_value());
}

TEST(Dispatch, InvalidUtf8InTheBodyIsReplacedNotRefused) {
  const Server s = makeServer();
  // The byte 0xff becomes EF BF BD, the UTF-8 form of U+FFFD, and the request is still answered.
  EXPECT_EQ(reply(s, "{\"id\":\"a\xff\",\"method\":\"ping\"}"),
            "{\"jsonrpc\":\"2.0\",\"id\":\"a\xef\xbf\xbd\",\"result\":{}}");
}

TEST(Dispatch, SandboxModeChangesInstructionsAndHidesCheckoutTools) {
  const Server s = makeServer(/*sandbox=*/true);
  const std::string init = reply(s, R"({"id":1,"method":"initialize"})");
  EXPECT_NE(
      init.find(
          "\"instructions\":\"Tradeloom MCP running in READ-ONLY SANDBOX mode (no TRADELOOM_API_KEY was set, so a "
          "temporary read-only sandbox key was issued for the demo catalog). You can read the catalog: "
          "search_products, get_product, get_prices, get_inventory, get_order_trace. Checkout/write tools are "
          "hidden \u2014 to create real orders, set TRADELOOM_API_KEY to a full key from "
          "https://tradeloom.example/bootstrap and restart.\""),
      std::string::npos)
      << init;
  const std::string list = reply(s, R"({"id":2,"method":"tools/list"})");
  // No tool name or description in sandbox mode contains "checkout".
  EXPECT_EQ(list.find("checkout"), std::string::npos);
}

TEST(New, NormalisesTheConfiguration) {
  Config c;
  c.APIKey = "  key \n";
  c.BaseURL = " http://h:1/prefix// ";
  // New trims whitespace from the key and the base URL, drops trailing slashes, sets the version
  // to "dev" and supplies an HTTP client when none is given.
  auto s = New(c);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->config().APIKey, "key");
  EXPECT_EQ(s->config().BaseURL, "http://h:1/prefix");
  EXPECT_EQ(s->config().Version, "dev");
  EXPECT_NE(s->config().HTTPClient, nullptr);
  EXPECT_NE(
      reply(*s, R"({"id":1,"method":"initialize"})").find(R"("serverInfo":{"name":"tradeloom-mcp","version":"dev"})"),
      std::string::npos);

  // An empty base URL falls back to the default service URL, and a key of only whitespace is
  // refused.
  c.BaseURL = "";
  EXPECT_EQ(New(c)->config().BaseURL, "https://api.tradeloom.example");
  c.APIKey = " \t ";
  EXPECT_EQ(New(c).error().text, "TRADELOOM_API_KEY is required");
}

// The runner records the reply bound and budget its context carries. A 4000-byte payload makes a
// tool result of 8113 bytes in all, over the 2048 bound, so the call is a tool error, not a
// protocol error.
TEST(Dispatch, ATooLargeToolResultIsAToolErrorAndTheRunSeesTheBoundAndBudget) {
  Config c;
  c.APIKey = "k";
  c.OperatorTools = true;
  c.MaxReplyBytes = 2048;
  c.TimeBudget = std::chrono::seconds(7);
  size_t seenBound = 0;
  std::chrono::milliseconds seenBudget{0};
  std::string payload(4000, 'x');
  // Captures payload by reference, so changing payload later changes what the same Server returns.
  c.OperatorRunners["get_sales_packet"] = [&](const Context& ctx) -> Result<json::Value> {
    seenBound = ctx.replyBound();
    seenBudget = ctx.budget();
    return json::Value{{"packet", payload}};
  };
  const Server big = New(c).value();
  const std::string call = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_sales_packet"}})";
  EXPECT_EQ(reply(big, call),
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"tool result of 8113 bytes exceeds the reply )"
            R"(bound of 2048 bytes","type":"text"}],"isError":true,"structuredContent":{"error":"tool result of 8113 )"
            R"(bytes exceeds the reply bound of 2048 bytes"}}})");
  EXPECT_EQ(seenBound, 2048u);
  EXPECT_EQ(seenBudget, std::chrono::seconds(7));

  // 100 bytes fit under 2048, so the same Server now returns a normal result.
  payload.assign(100, 'x');
  EXPECT_NE(reply(big, call).find(R"("isError":false)"), std::string::npos);
  // Without a choice, the bound is the frame bound and the budget thirty seconds.
  c.MaxReplyBytes = 0;
  c.TimeBudget = std::chrono::milliseconds(0);
  EXPECT_NE(reply(New(c).value(), call).find(R"("isError":false)"), std::string::npos);
  // Zero for both falls back to defaults: a bound of 64 << 20 = 67,108,864 bytes and a budget of
  // 30 seconds.
  EXPECT_EQ(seenBound, size_t{64} << 20);
  EXPECT_EQ(seenBudget, std::chrono::seconds(30));
}

}  // namespace
}  // namespace tl::mcp
