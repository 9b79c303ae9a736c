// calls provider-readback against the private PostgreSQL server, with seeded rows and the voice
// provider answering from loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "ops/calls/provider_readback.h"
#include "support/fake_http.h"

namespace tl::ops {
namespace {

using test::CallsDbTest;
using test::kUuidA;
using test::kUuidB;

// The provider reports an active call as "in-progress": it reads as open, and the item keeps the
// provider's word.
TEST_F(CallsDbTest, TheProvidersInProgressReadsAsOpen) {
  test::FakeServer vapi([](const test::SeenRequest&, httplib::Response& res) {
    res.set_content(R"({"status":"in-progress","startedAt":"2025-01-01T00:00:00Z"})", "application/json");
  });
  setting("VAPI_API_KEY", "vapi-secret-key");
  setting("VAPI_BASE_URL", vapi.url());
  call("read-me", "ringing", "50 minutes", std::string(R"('{"id":")") + kUuidA + R"("}')");
  auto r = callsProviderReadback(cli(), Context::background()).value();
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].provider_status, "in-progress");
  EXPECT_EQ(r.items[0].evidence_state, "provider_still_open");
  EXPECT_EQ(r.summary.open, 1);
}

// A provider that echoes what it was sent, and more: no configured secret (the provider key, the
// database password, the commerce API key) reaches any output of the command, a reply's text is
// bounded, and it is escaped so that it cannot break a line.
TEST_F(CallsDbTest, AProviderReplyIsBoundedEscapedAndCarriesNoSecret) {
  const std::string vapiKey = "vapi-key-0123456789abcdef", dbPassword = "db-pass&word-0123",
                    apiKey = "tl_live_0123456789abcdef";
  const std::string echo = "{\"message\":\"Invalid Key\",\"echo\":\"Authorization: Bearer " + vapiKey +
                           "\"}\r\n\x1b[2J" + dbPassword + " " + apiKey;
  test::FakeServer vapi([&](const test::SeenRequest& req, httplib::Response& res) {
    if (req.target == std::string("/call/").append(kUuidA)) {
      res.status = 401;
      res.set_content(echo, "application/json");
    } else {
      res.status = 500;
      res.set_content(std::string(8 << 20, 'A') + vapiKey, "text/plain");
    }
  });
  setting("VAPI_API_KEY", vapiKey);
  setting("VAPI_BASE_URL", vapi.url());
  setting("DATABASE_PASSWORD", dbPassword);
  setting("TRADELOOM_API_KEY", apiKey);
  call("echo", "ringing", "50 minutes", std::string(R"('{"id":")") + kUuidA + R"("}')");
  call("huge", "ringing", "55 minutes", std::string(R"('{"id":")") + kUuidB + R"("}')");

  const std::vector<std::vector<std::string>> commands = {{"calls", "provider-readback"},
                                                          {"calls", "provider-readback", "--human"},
                                                          {"calls", "cleanup-plan"},
                                                          {"calls", "cleanup-plan", "--human"}};
  for (const auto& words : commands) {
    SCOPED_TRACE(words.back());
    auto out = std::make_shared<StringWriter>();
    auto err = std::make_shared<StringWriter>();
    EXPECT_EQ(cli().WithDependencies(out, err).Run(Context::background(), words), 0) << err->text;
    // The password as it is and as JSON writes it ("&" as \u0026).
    for (const std::string& secret : {vapiKey, dbPassword, std::string("db-pass\\u0026word-0123"), apiKey}) {
      EXPECT_EQ(out->text.find(secret), std::string::npos) << secret;
      EXPECT_EQ(err->text.find(secret), std::string::npos) << secret;
    }
    EXPECT_LT(out->text.size(), 16u << 10);
  }

  const auto r = callsProviderReadback(cli(), Context::background()).value();
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].readback_error,
            "provider readback request failed: {\"message\":\"Invalid Key\",\"echo\":\"Authorization: Bearer "
            "<redacted>\"}\\r\\n\\x1b[2J<redacted> <redacted>");
  const std::string& huge = r.items[1].readback_error;
  EXPECT_TRUE(huge.starts_with("provider readback request failed: AAAA")) << huge.substr(0, 80);
  EXPECT_TRUE(huge.ends_with("\u2026 (8388618 bytes)")) << huge.substr(huge.size() - 40);
  EXPECT_EQ(huge.size(), std::string("provider readback request failed: ").size() + 512 +
                             std::string("\u2026 (8388618 bytes)").size());
}

TEST_F(CallsDbTest, MissingProviderKeyMakesReadableItemsErrors) {
  call("read-me", "ringing", "50 minutes", std::string(R"('{"id":")") + kUuidA + R"("}')");
  auto r = callsProviderReadback(cli(), Context::background()).value();
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].evidence_state, "readback_error");
  EXPECT_EQ(r.items[0].readback_error, "VAPI_API_KEY is required");
  EXPECT_EQ(r.next_safe_action,
            "classify provider-terminal items locally, then clear or document the remaining open stale rows");
}

}  // namespace
}  // namespace tl::ops
