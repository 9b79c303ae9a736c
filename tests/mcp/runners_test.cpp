/*
 * Tests the operator-tool runners. finishRun turns a command's exit code, standard output and
 * error text into a JSON result or a failure. Every row of the operatorTools table lines up with
 * its tool name, command words, result key and run function. Running the outcome-guide tool gives
 * a report with its command.
 */
#include "mcp/runners.h"

#include <gtest/gtest.h>

#include "mcp/catalogue.h"

namespace tl::mcp {
namespace {

// Bound once by name through operatorTool, which gives nullptr for an unknown name.
const OperatorTool& kDashboard = *operatorTool("get_sales_dashboard");
const OperatorTool& kPacket = *operatorTool("get_sales_packet");

// Non-empty error text wins, trimmed, whatever the exit code. A nonzero exit with only blank error
// text gives a generic message, even if a report was written. On exit 0 the output must decode to
// an object or null, and it is wrapped under the tool's key with read_only and tool, its keys in
// sorted order.
TEST(Runners, ExitCodesAndOutputBecomeResultsOrFailures) {
  struct Case {
    std::string name;
    const OperatorTool& run;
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
       "failed to decode tradeloom sales dashboard output: invalid character 'd' looking for beginning of value",
       false},
      {"an array", kDashboard, 0, "[1]", "",
       "failed to decode tradeloom sales dashboard output: cannot unmarshal array into an object", false},
      {"null report", kDashboard, 0, " null \n", "",
       R"({"dashboard":null,"read_only":true,"tool":"get_sales_dashboard"})", true},
      {"report", kPacket, 0, "\n{\"b\":1,\"a\":[]}\n", "ignored",
       R"({"packet":{"a":[],"b":1},"read_only":true,"tool":"get_sales_packet"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tool, the exit code, the standard output and the error text, in that order.
    auto r = detail::finishRun(c.run, c.code, c.out, c.err);
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? json::compact(*r).value() : r.error().text, c.want);
  }
}

TEST(Runners, EveryToolRowNamesItsCommandAndKey) {
  // The table the catalogue, the server's dispatch and the runners share.
  struct Case {
    std::string tool, words, key;
  } cases[] = {
      {"get_operator_snapshot", " ", "snapshot"},
      {"get_sales_dashboard", "sales dashboard", "dashboard"},
      {"get_sales_briefing", "sales briefing", "briefing"},
      {"get_sales_packet", "sales packet", "packet"},
      {"get_release_risk", "release risk", "report"},
      {"get_sales_scripts", "sales scripts", "scripts"},
      {"get_sales_followups", "sales followups", "followups"},
      {"get_sales_handoff", "sales handoff", "handoff"},
      {"get_sales_acceleration_plan", "sales acceleration-plan", "acceleration_plan"},
      {"get_sales_outcome_guide", "sales outcome-guide", "outcome_guide"},
      {"get_sales_call_day_checklist", "sales call-day-checklist", "checklist"},
      {"get_calls_cleanup_plan", "calls cleanup-plan", "cleanup_plan"},
  };
  // The cases follow the table's order, so a reordered table fails by index here.
  ASSERT_EQ(operatorTools().size(), std::size(cases));
  EXPECT_EQ(operatorTool("get_sales_nothing"), nullptr);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const OperatorTool& t = operatorTools()[i];
    SCOPED_TRACE(cases[i].tool);
    EXPECT_EQ(t.name, cases[i].tool);
    // get_operator_snapshot runs no command of its own, so both words are empty and join to a
    // single space.
    EXPECT_EQ(std::string(t.first) + " " + std::string(t.second), cases[i].words);
    EXPECT_EQ(t.key, cases[i].key);
    EXPECT_EQ(operatorTool(t.name), &t);
    // The snapshot puts four reports together; every other tool runs its own command.
    EXPECT_EQ(t.run, t.name == "get_operator_snapshot" ? &runOperatorSnapshot : &runOperatorCommand);
  }
}

TEST(Runners, OutcomeGuideRunsInProcess) {
  const OperatorTool& tool = *operatorTool("get_sales_outcome_guide");
  auto guide = tool.run(Context::background(), tool);
  ASSERT_TRUE(guide.has_value()) << guide.error().text;
  EXPECT_EQ((*guide)["tool"], "get_sales_outcome_guide");
  EXPECT_EQ((*guide)["outcome_guide"]["command"], "sales outcome-guide");
}

}  // namespace
}  // namespace tl::mcp
