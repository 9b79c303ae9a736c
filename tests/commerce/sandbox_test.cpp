#include "commerce/sandbox.h"

#include <gtest/gtest.h>

#include "support/fake_http.h"

namespace tl::commerce {
namespace {

using test::FakeServer;

TEST(SandboxKey, PostsToTheBootstrapEndpointWithoutAKey) {
  FakeServer server([](const test::SeenRequest&, httplib::Response& res) {
    res.set_content(R"({"api_key":" tl_sandbox_1 ","expires_in":3600})", "application/json");
  });
  auto key = IssueSandboxKey(Context::background(), "  " + server.url() + "//  ", nullptr);
  ASSERT_TRUE(key.has_value()) << key.error().text;
  EXPECT_EQ(*key, " tl_sandbox_1 ");  // returned as received
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/bootstrap/sandbox-key");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "tradeloom-mcp");
  EXPECT_FALSE(seen[0].hasHeader("X-API-Key"));
}

TEST(SandboxKey, StatusAndBodyRules) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // "" for success
  } cases[] = {
      {"503 with a key", 503, R"({"api_key":"k"})", "issue sandbox key: HTTP 503"},
      {"400", 400, "bad", "issue sandbox key: HTTP 400"},
      {"302 with a key is accepted", 302, R"({"api_key":"k"})", ""},
      {"no api_key", 200, R"({"key":"k"})", "issue sandbox key: response contained no api_key"},
      {"blank api_key", 200, R"({"api_key":"   "})", "issue sandbox key: response contained no api_key"},
      {"api_key not text", 200, R"({"api_key":5})", "issue sandbox key: response contained no api_key"},
      {"not json", 200, "<html>", "issue sandbox key: response contained no api_key"},
      {"array", 200, "[]", "issue sandbox key: response contained no api_key"},
      {"exactly the limit", 200, R"({"api_key":"k","pad":")" + std::string(65536 - 24, 'x') + "\"}", ""},
      {"over the limit", 200, R"({"api_key":"k","pad":")" + std::string(65536 - 23, 'x') + "\"}",
       "issue sandbox key: response contained no api_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&](const test::SeenRequest&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    auto key = IssueSandboxKey(Context::background(), server.url(), http::newClient(http::kDefaultTimeout));
    if (c.want.empty()) {
      ASSERT_TRUE(key.has_value()) << key.error().text;
      EXPECT_EQ(*key, "k");
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().text, c.want);
    }
  }
}

TEST(SandboxKey, TransportFailuresAreWrapped) {
  auto refused =
      IssueSandboxKey(Context::background(), "http://127.0.0.1:" + std::to_string(test::closedPort()), nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text.rfind("issue sandbox key: ", 0), 0u) << refused.error().text;

  auto unusable = IssueSandboxKey(Context::background(), "http://exa mple.com", nullptr);
  ASSERT_FALSE(unusable.has_value());
  EXPECT_EQ(unusable.error().text.rfind("invalid URL", 0), 0u) << unusable.error().text;
}

TEST(BaseURL, TrimsSpaceAndTrailingSlashesOrFallsBackToTheDefault) {
  EXPECT_EQ(normaliseBaseURL(" http://h/p// "), "http://h/p");
  EXPECT_EQ(normaliseBaseURL(" / "), "https://api.tradeloom.example");
  EXPECT_EQ(normaliseBaseURL(""), "https://api.tradeloom.example");
}

}  // namespace
}  // namespace tl::commerce
