// A run with a reply bound (an MCP tool call's) stops building per-lead items once a report
// holds more text than the bound, instead of filling memory with a reply no client reads.
#include <gtest/gtest.h>

#include "support/sales_db.h"

namespace tl::test {
namespace {

class ReplyBoundTest : public SalesDbTest {};

TEST_F(ReplyBoundTest, TheFirstReportPastTheBoundEndsTheRun) {
  cleanLeads("Bound", 6);
  struct Case {
    std::vector<std::string> words;
    size_t bound;
    int code;
    std::string err;
  } cases[] = {
      // The leads' text alone is past it: nothing is decoded.
      {{"sales", "packet"}, 100, 1, "sales packet holds more than the reply bound of 100 bytes\n"},
      // The packet fits; the scripts, several kilobytes a lead, do not, and end the chain.
      {{"sales", "packet"}, 12000, 0, ""},
      {{"sales", "followups"}, 12000, 1, "sales scripts holds more than the reply bound of 12000 bytes\n"},
      {{"sales", "briefing"}, 12000, 1, "sales scripts holds more than the reply bound of 12000 bytes\n"},
      // No bound: a command run from a shell.
      {{"sales", "briefing"}, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[1] + " " + std::to_string(c.bound));
    const auto r = runCommand(cli(), c.words, Context::background().withReplyBound(c.bound));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.empty(), c.code != 0);
  }
}

}  // namespace
}  // namespace tl::test
