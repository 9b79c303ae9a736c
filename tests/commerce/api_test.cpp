/*
 * Drives the commerce client against a fake HTTP server to pin the requests it sends and the error
 * texts it returns. The fixture's server answers the checkout-token path with tokenReply and every
 * other path with reply; tests assign these fields before calling. Reads go out as one GET
 * carrying the API key; each checkout step first POSTs for a token, then sends the step with that
 * token instead of the key. server.requests() keeps every request in order, and the tests count
 * and inspect it.
 */
#include "commerce/api.h"

#include <gtest/gtest.h>

#include "base/url.h"
#include "support/fake_http.h"

namespace tl::commerce {
namespace {

using json::Value;
using test::FakeServer;
using test::SeenRequest;

// The status and body the fake server sends back for one kind of request.
struct Reply {
  int status;
  std::string body;
};

// A fake commerce API: answers token requests with `token` and everything else with `reply`.
class CommerceApiTest : public ::testing::Test {
 protected:
  // Its 201 status counts as success for the token request: the checkout tests that keep this
  // default succeed.
  Reply tokenReply{201, R"({"token":"ctok_1","expires_at":"x"})"};
  Reply reply{200, R"({"ok":true})"};
  // The lambda captures this and reads the fields when each request arrives, so an assignment in a
  // test body applies to the next request. The route is chosen by exact target, so only the bare
  // token path gets tokenReply.
  FakeServer server{[this](const SeenRequest& req, httplib::Response& res) {
    const Reply& r = req.target == "/v1/account/checkout-access-tokens" ? tokenReply : reply;
    res.status = r.status;
    res.set_content(r.body, "application/json");
  }};
  // The bound test replaces api.http with a smaller client; the base URL and key stay.
  Api api{server.url(), "tl_key_1", http::newClient(http::kDefaultTimeout)};

  // The tool name is fixed, and it appears in the wrapped result.
  Result<Value> read(const std::string& path, const QueryValues& q = {}) {
    return executeReadTool(Context::background(), api, "search_products", path, q);
  }
  // The name must be a known tool, since the lookup's value is taken without a check.
  Result<Value> checkout(const std::string& tool, const Value& args) {
    return executeTool(Context::background(), api, &args, ToolByName(tool).value());
  }
};

// The wrapper's keys come out in sorted order, and the query keys are sorted too, with the space
// in "red mug" written as plus.
TEST_F(CommerceApiTest, ReadSendsOneGetWithKeyAndWrapsTheReply) {
  reply = {200, R"([{"sku":"A"}])"};
  auto r = read("/v1/products", {{"limit", "10"}, {"query", "red mug"}});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(json::compact(*r).value(),
            R"({"method":"GET","path":"/v1/products","read_only":true,"tool":"search_products",)"
            R"("tradeloom_response":[{"sku":"A"}]})");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/products?limit=10&query=red+mug");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("X-API-Key"), "tl_key_1");
  EXPECT_FALSE(seen[0].hasHeader("X-Checkout-Token"));
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(CommerceApiTest, ReadFailuresCarryTheirTexts) {
  // The body is trimmed in the error text: leading spaces and the trailing newline are gone.
  reply = {404, "  {\"error\":\"not found\"}\n"};
  EXPECT_EQ(read("/v1/products/x").error().text, R"(Tradeloom returned HTTP 404: {"error":"not found"})");
  reply = {200, ""};
  EXPECT_EQ(read("/v1/products").error().text, "Tradeloom returned non-JSON payload: unexpected end of JSON input");
  reply = {200, "<html>"};
  EXPECT_EQ(read("/v1/products").error().text,
            "Tradeloom returned non-JSON payload: invalid character '<' looking for beginning of value");
  // A JSON null is valid and is wrapped as a null response.
  reply = {200, "null"};
  EXPECT_TRUE(read("/v1/products").value()["tradeloom_response"].is_null());
  // Valid JSON that no double can hold: the failure names the number.
  reply = {200, R"({"total":1e400})"};
  EXPECT_EQ(read("/v1/products").error().text, "Tradeloom returned non-JSON payload: number 1e400 is out of range");

  // The space in the host makes building the request fail before anything is sent; only the prefix
  // is checked.
  Api broken{"http://exa mple.com", "k", api.http};
  auto b = executeReadTool(Context::background(), broken, "t", "/v1/products", {});
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text.rfind("failed to build Tradeloom request: ", 0), 0u) << b.error().text;

  // Nothing listens on this port, so the connection fails and the text carries the request-failure
  // prefix.
  Api closed{"http://127.0.0.1:" + std::to_string(test::closedPort()), "k", api.http};
  auto c = executeReadTool(Context::background(), closed, "t", "/v1/products", {});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text.rfind("Tradeloom request failed: ", 0), 0u) << c.error().text;
}

// The client reads at most its reply bound (64 MiB in the program; 64 bytes here) of a reply:
// a larger one fails as a read failure of the call instead of growing the server.
TEST_F(CommerceApiTest, RepliesBeyondTheClientsBoundFailAsReadFailures) {
  // The 64-byte bound applies to the token reply and the step reply alike.
  api.http = http::newClient(http::kDefaultTimeout, 64);
  // Built by appending: GCC 12 warns (-Warray-bounds) about "..." + std::string + "..." here, wrongly.
  reply = {200, std::string("{\"items\":\"").append(60, 'x').append("\"}")};
  // The step body is 72 bytes (10 before the x's, 60 x's, 2 after), past 64; the default token
  // reply is 35 bytes and fits, so the checkout gets its token and fails on the step.
  EXPECT_EQ(read("/v1/products").error().text, "failed to read Tradeloom response: reply body exceeds 64 bytes");
  EXPECT_EQ(checkout("create_payment_intent", json::parse(R"({"session_id":"s"})").value()).error().text,
            "failed to read Tradeloom response: reply body exceeds 64 bytes");
  // A 72-byte token reply now fails at the token read, before any step is sent.
  tokenReply = {201, std::string("{\"token\":\"").append(60, 't').append("\"}")};
  EXPECT_EQ(checkout("create_payment_intent", json::parse(R"({"session_id":"s"})").value()).error().text,
            "failed to read checkout token response: reply body exceeds 64 bytes");
  reply = {200, std::string("{\"items\":\"").append(50, 'x').append("\"}")};  // 63 bytes
  EXPECT_TRUE(read("/v1/products").has_value());
}

// Only the listed keys are read; whitespace-only text is dropped; numbers are truncated toward
// zero (2.9 gives 2, -1.5 gives -1) and clamp to the int64 maximum; booleans, nulls and arrays are
// ignored; a null argument pointer gives no pairs.
TEST(ReadQuery, TakesTextsAndTruncatedNumbersIgnoresTheRest) {
  struct Case {
    std::string args;
    std::string want;  // encoded query
  } cases[] = {
      {R"({"sku":"AB 1","limit":5})", "limit=5&sku=AB+1"},
      {R"({"query":"   ","limit":"10"})", "limit=10"},
      {R"({"limit":true})", ""},
      {R"({"limit":2.9,"sku":null})", "limit=2"},
      {R"({"limit":-1.5,"sku":["a"]})", "limit=-1"},
      {R"({"limit":0,"other":"x"})", "limit=0"},
      {R"({"limit":1e300})", "limit=9223372036854775807"},
      {R"({"limit":18446744073709551615})", "limit=9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Value args = json::parse(c.args).value();
    EXPECT_EQ(url::encodeQuery(readQuery(&args, {"query", "sku", "limit"})), c.want);
  }
  EXPECT_TRUE(readQuery(nullptr, {"limit"}).empty());
}

// The padded session_id is trimmed for the path and left out of the body. Each step asks for a new
// token, so two steps make four requests: token, step, token, step.
TEST_F(CommerceApiTest, CheckoutAsksForAFreshTokenThenSendsTheStep) {
  reply = {200, R"({"session_id":"cs_1","status":"ready"})"};
  auto r = checkout(
      "update_checkout_session",
      json::parse(R"({"session_id":" cs_1 ","buyer":{"email":"a@b.c"},"fulfillment":{"type":"shipping"}})").value());
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(json::compact(*r).value(),
            R"({"method":"PUT","path":"/ucp/public/checkout/sessions/cs_1","tool":"update_checkout_session",)"
            R"("tradeloom_response":{"session_id":"cs_1","status":"ready"}})");
  auto second = checkout("create_payment_intent", json::parse(R"({"session_id":"cs_1"})").value());
  ASSERT_TRUE(second.has_value());

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  // The even requests are the token requests, each asking for a 15-minute token with the API key.
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].target, "/v1/account/checkout-access-tokens");
    EXPECT_EQ(seen[i].body, R"({"ttl_minutes":15})");
    EXPECT_EQ(seen[i].header("X-API-Key"), "tl_key_1");
    EXPECT_EQ(seen[i].header("Content-Type"), "application/json");
  }
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].target, "/ucp/public/checkout/sessions/cs_1");
  EXPECT_EQ(seen[1].body, R"({"buyer":{"email":"a@b.c"},"fulfillment":{"type":"shipping"}})");
  EXPECT_EQ(seen[1].header("X-Checkout-Token"), "ctok_1");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  // The step carries only the checkout token, not the API key.
  EXPECT_FALSE(seen[1].hasHeader("X-API-Key"));
  EXPECT_EQ(seen[3].target, "/ucp/public/checkout/sessions/cs_1/payment-intent");
  EXPECT_EQ(seen[3].body, "{}");
}

// The step body is re-serialised with keys sorted at every level; 1.0 is written as 1, an integer
// beyond int64 keeps its digits, and for this tool session_id stays in the body.
TEST_F(CommerceApiTest, CheckoutBodyKeepsValuesAndOrdersKeys) {
  const Value args =
      json::parse(
          R"({"line_items":[{"quantity":2,"item":{"id":"sku-1"}}],"currency":"USD","session_id":"kept","n":1.0,"big":12345678901234567890})")
          .value();
  ASSERT_TRUE(checkout("create_checkout_session", args).has_value());
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/ucp/public/checkout/sessions");
  EXPECT_EQ(
      seen[1].body,
      R"({"big":12345678901234567890,"currency":"USD","line_items":[{"item":{"id":"sku-1"},"quantity":2}],"n":1,"session_id":"kept"})");
}

// The id becomes one escaped segment: "/" gives %2F, "?" %3F, "#" %23, space %20; ".." inside an
// id is kept.
TEST_F(CommerceApiTest, SessionIdIsEncodedAsOnePathSegment) {
  for (const auto& [id, path] :
       std::vector<std::pair<std::string, std::string>>{{"a/b?c", "/ucp/public/checkout/sessions/a%2Fb%3Fc/complete"},
                                                        {"a..b", "/ucp/public/checkout/sessions/a..b/complete"},
                                                        {"#x y", "/ucp/public/checkout/sessions/%23x%20y/complete"}}) {
    SCOPED_TRACE(id);
    Value args = {{"session_id", id}, {"payment_data", {{"handler_id", "card"}}}};
    auto r = checkout("complete_checkout_session", args);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ((*r)["path"], path);
    EXPECT_EQ(server.requests().back().target, path);
    EXPECT_EQ(args["session_id"], id);  // the caller's arguments are untouched
  }
}

TEST_F(CommerceApiTest, CheckoutFailures) {
  // clang-format off
  struct Case {
    std::string name;
    Reply token;
    Reply step;
    std::string args;
    std::string want;
    // How many requests the case adds. A bad session_id still costs one request: the token is
    // fetched before the id is checked.
    size_t requests;
  } cases[] = {
      {"token 401", {401, " {\"error\":\"bad key\"} "}, {200, "{}"}, R"({"session_id":"s"})",
       R"(checkout token request returned HTTP 401: {"error":"bad key"})", 1},
      {"blank token", {200, R"({"token":"   "})"}, {200, "{}"}, R"({"session_id":"s"})",
       "checkout token response missing token", 1},
      {"null token", {200, R"({"token":null})"}, {200, "{}"}, R"({"session_id":"s"})",
       "checkout token response missing token", 1},
      {"token not text", {200, R"({"token":5})"}, {200, "{}"}, R"({"session_id":"s"})",
       "failed to decode checkout token response: \"token\" is not a string", 1},
      {"token not json", {200, "nope"}, {200, "{}"}, R"({"session_id":"s"})",
       "failed to decode checkout token response: invalid character 'o' in literal null (expecting 'u')", 1},
      {"missing session", {200, R"({"token":"t"})"}, {200, "{}"}, "{}", "session_id is required", 1},
      {"blank session", {200, R"({"token":"t"})"}, {200, "{}"}, R"({"session_id":"  "})",
       "session_id must be a non-empty string", 1},
      {"numeric session", {200, R"({"token":"t"})"}, {200, "{}"}, R"({"session_id":7})",
       "session_id must be a non-empty string", 1},
      {"step 409", {200, R"({"token":"t"})"}, {409, "conflict\n"}, R"({"session_id":"s"})",
       "Tradeloom returned HTTP 409: conflict", 2},
      {"step array", {200, R"({"token":"t"})"}, {200, "[1]"}, R"({"session_id":"s"})",
       "Tradeloom returned non-JSON payload: reply is a JSON array, not an object", 2},
  };
  // clang-format on
  size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tokenReply = c.token;
    reply = c.step;
    auto r = checkout("create_payment_intent", json::parse(c.args).value());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.want);
    // The server's log grows over the whole loop, so each case's count is the difference from the
    // previous total.
    const size_t now = server.requests().size();
    EXPECT_EQ(now - before, c.requests);
    before = now;
  }
  // After the failures, a null step reply succeeds and is wrapped as a null response.
  tokenReply = {200, R"({"token":"t"})"};
  reply = {200, "null"};
  auto ok = checkout("create_payment_intent", json::parse(R"({"session_id":"s"})").value());
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE((*ok)["tradeloom_response"].is_null());
}

}  // namespace
}  // namespace tl::commerce
