#include "mcp/runners.h"

#include <gtest/gtest.h>

namespace tl::mcp {
namespace {

const CommandRun kDashboard{"get_sales_dashboard", "sales", "dashboard", "dashboard"};
const CommandRun kPacket{"get_sales_packet", "sales", "packet", "packet"};

TEST(Runners, ExitCodesAndOutputBecomeResultsOrFailures) {
  struct Case {
    std::string name;
    const CommandRun& run;
    int code;
    std::string out, err;
    std::string want;  // the result as compact JSON, or the failure text
    bool ok;
  } cases[] = {
      {"error text wins", kDashboard, 1, "", "database unreachable\n", "database unreachable", false},
      {"exit 2 with no error text", kDashboard, 2, "", "", "tradeloom sales dashboard exited with code 2", false},
      {"report written then exit 2", kPacket, 2, "{\"command\":\"sales packet\"}\n", "  \n",
       "tradeloom sales packet exited with code 2", false},
      {"not json", kDashboard, 0, "dashboard=ok\n", "",
       "failed to decode tradeloom sales dashboard output: invalid character 'd' looking for beginning of value", false},
      {"an array", kDashboard, 0, "[1]", "",
       "failed to decode tradeloom sales dashboard output: cannot unmarshal array into an object", false},
      {"null report", kDashboard, 0, " null \n", "", R"({"dashboard":null,"read_only":true,"tool":"get_sales_dashboard"})",
       true},
      {"report", kPacket, 0, "\n{\"b\":1,\"a\":[]}\n", "ignored",
       R"({"packet":{"a":[],"b":1},"read_only":true,"tool":"get_sales_packet"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = detail::finishRun(c.run, c.code, c.out, c.err);
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? json::compact(*r).value() : r.error().text, c.want);
  }
}

TEST(Runners, OutcomeGuideRunsInProcessAndReleaseRiskFailsWithItsCommandError) {
  auto guide = runTradeloomSalesOutcomeGuide(Context::background());
  ASSERT_TRUE(guide.has_value()) << guide.error().text;
  EXPECT_EQ((*guide)["tool"], "get_sales_outcome_guide");
  EXPECT_EQ((*guide)["outcome_guide"]["command"], "sales outcome-guide");

  // The snapshot stops at its first failing run: the dashboard is not built yet.
  auto snapshot = runTradeloomOperatorSnapshot(Context::background());
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error().text, "tradeloom sales dashboard is not available in this build yet");
}

}  // namespace
}  // namespace tl::mcp
