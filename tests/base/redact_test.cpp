#include "base/redact.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tl::redact {
namespace {

TEST(Redact, TextAsItIsAndEscaped) {
  const Secrets s({"  vapi-key-0123456789  ", "pass\"word\n42", "pw", "vapi-key-0123", ""});
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Bearer vapi-key-0123456789", "Bearer <redacted>"},
      {"vapi-key-0123456789vapi-key-0123456789", "<redacted><redacted>"},
      // The shorter secret inside the longer one: the longer one wins where both start.
      {"vapi-key-0123 and vapi-key-0123456789", "<redacted> and <redacted>"},
      {"pass\"word\n42", "<redacted>"},
      // As the human forms write it: goQuote and escapeText.
      {"password=\"pass\\\"word\\n42\"", "password=\"<redacted>\""},
      // Too short to look for: ordinary words keep it.
      {"pw=pwd", "pw=pwd"},
      {"nothing here", "nothing here"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(s.text(c.in), c.want);
  }
  EXPECT_TRUE(Secrets({"short", "  "}).empty());
  EXPECT_EQ(Secrets().text("vapi-key-0123456789"), "vapi-key-0123456789");
}

TEST(Redact, JsonStringsAndMemberNames) {
  const Secrets s({"tl_live_0123456789"});
  json::Value v = json::Value::parse(
      R"({"a":"Bearer tl_live_0123456789","tl_live_0123456789":[1,"x tl_live_0123456789",{"k":true}],"n":2})");
  s.value(v);
  EXPECT_EQ(v, json::Value::parse(R"({"a":"Bearer <redacted>","<redacted>":[1,"x <redacted>",{"k":true}],"n":2})"));

  json::Ordered o = json::Ordered::parse(R"({"z":"tl_live_0123456789","tl_live_0123456789":1,"a":"keep"})");
  s.value(o);
  EXPECT_EQ(o.dump(), R"({"z":"<redacted>","<redacted>":1,"a":"keep"})");
}

}  // namespace
}  // namespace tl::redact
