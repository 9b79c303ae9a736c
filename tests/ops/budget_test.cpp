// The time budget as the programs are used: `tradeloom` runs and MCP tool calls against a
// database that stops answering mid-exchange and a release-risk script that hangs end at
// the budget, and the server answers the next request right after.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "support/binaries.h"
#include "support/pg.h"
#include "support/process.h"
#include "support/relay.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using test::runProcess;

using test::kCli;
using test::kServer;

// Frames are one JSON object per line. This one carries a tools/call with no arguments.
std::string toolCallFrame(int id, const std::string& tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         "\"}}\n";
}
// A ping sent after a tool call shows the server still answers once that call has spent its
// budget. Its reply is an empty result.
std::string ping(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"ping"})"
         "\n";
}

// Splits the server's standard output into one parsed reply per line. A line that is not JSON
// fails the value() unwrap.
std::vector<json::Value> replies(const std::string& out) {
  std::vector<json::Value> all;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) all.push_back(json::parse(line).value());
  return all;
}

class BudgetBinaryTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, named after the process id and the test name, so runs don't
  // share .env files or scripts. Both binaries use this directory as their working directory.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tl-budget-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "scripts");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  fs::path dir_;
};

TEST_F(BudgetBinaryTest, AStalledDatabaseCostsOneBudgetAndTheNextRequestIsAnswered) {
  TL_REQUIRE_TEST_DATABASE(db);
  test::StallingRelay relay(db.DatabasePort, "crm_leads");
  // The .env sends both programs to the relay's port, not to the database directly, so the stall
  // happens partway through an exchange.
  write(".env", "DATABASE_HOST=127.0.0.1\nDATABASE_PORT=" + std::to_string(relay.port()) +
                    "\nDATABASE_NAME=staplebox\nDATABASE_USER=" + db.DatabaseUser + "\nDATABASE_PASSWORD='" +
                    db.DatabasePassword + "'\nDATABASE_SSL_MODE=disable\n");
  // The 2 s budget sits far below the 120 s process timeout passed below, so a program that
  // ignored its budget would fail by timing out.
  const std::vector<std::string> env = {"TRADELOOM_API_KEY=k", "TRADELOOM_MCP_OPERATOR=1",
                                        "TRADELOOM_TIME_BUDGET_SECONDS=2"};

  const auto served =
      runProcess(kServer, {}, env, toolCallFrame(1, "get_sales_briefing") + ping(2), 120, dir_.string());
  EXPECT_EQ(served.exitCode, 0) << served.err;
  EXPECT_TRUE(relay.stalled());
  const auto all = replies(served.out);
  ASSERT_EQ(all.size(), 2u) << served.out;
  const json::Value& result = all[0]["result"];
  EXPECT_EQ(result["isError"], false) << served.out;
  const json::Value& briefing = result["structuredContent"]["briefing"];
  const auto notes = briefing["notes"].get<std::vector<std::string>>();
  // The statement that stalled reads as a failed read, once; everything after it was skipped.
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "failed to inspect crm tables"), 1) << briefing["notes"].dump();
  EXPECT_EQ(std::count(notes.begin(), notes.end(),
                       "time budget of 2 s spent; the remaining database and provider reads were skipped"),
            1)
      << briefing["notes"].dump();
  // The ping after the stalled call still gets its ordinary empty result.
  EXPECT_EQ(all[1], json::parse(R"({"jsonrpc":"2.0","id":2,"result":{}})").value());

  // The CLI reads the same .env from the working directory. After the stall it reports readiness
  // unknown and still exits 0.
  const auto crm =
      runProcess(kCli, {"crm", "status", "--human"}, {"TRADELOOM_TIME_BUDGET_SECONDS=2"}, "", 120, dir_.string());
  EXPECT_EQ(crm.exitCode, 0) << crm.err;
  EXPECT_TRUE(crm.out.starts_with("readiness=unknown ready=false")) << crm.out;
  // At a shell, the spent budget is told once on standard error, beside the report.
  EXPECT_EQ(crm.err, "tradeloom: time budget of 2 s spent\n");
}

TEST_F(BudgetBinaryTest, AHungReleaseRiskScriptFailsAtTheBudget) {
  // The directory is made a git repository before the release risk command runs in it.
  ASSERT_EQ(runProcess("git", {"init", "-q", dir_.string()}, {}, "").exitCode, 0);
  // The script starts a grandchild that would hold the output pipe for ten minutes too.
  write("scripts/release_risk_report.py",
        "import subprocess, time\nsubprocess.Popen(['sleep', '600'])\ntime.sleep(600)\n");
  const std::vector<std::string> env = {"TRADELOOM_TIME_BUDGET_SECONDS=1"};
  // With a 1 s budget the CLI exits 1 and prints nothing on standard output. Its error line ends
  // in a colon and a space, followed by nothing.
  const auto cli = runProcess(kCli, {"release", "risk"}, env, "", 120, dir_.string());
  EXPECT_EQ(cli.exitCode, 1);
  EXPECT_EQ(cli.out, "");
  EXPECT_EQ(cli.err, "release risk report failed: time budget of 1 s spent: \n");

  std::vector<std::string> serverEnv = env;
  serverEnv.push_back("TRADELOOM_API_KEY=k");
  serverEnv.push_back("TRADELOOM_MCP_OPERATOR=1");
  const auto served =
      runProcess(kServer, {}, serverEnv, toolCallFrame(1, "get_release_risk") + ping(2), 120, dir_.string());
  EXPECT_EQ(served.exitCode, 0) << served.err;
  const auto all = replies(served.out);
  ASSERT_EQ(all.size(), 2u) << served.out;
  EXPECT_EQ(all[0]["result"]["isError"], true);
  // The tool error carries the same words as the CLI's standard error line, without the trailing
  // space and newline.
  EXPECT_EQ(all[0]["result"]["structuredContent"]["error"], "release risk report failed: time budget of 1 s spent:")
      << served.out;
  EXPECT_EQ(all[1]["id"], 2);
}

TEST_F(BudgetBinaryTest, ABudgetSettingThatIsNotWholeSecondsStopsBothPrograms) {
  // Each value fails for a different reason: not a number, below 1, above 3600, not whole. Both
  // programs refuse to start, print the same message after their own name prefix and exit 1, and
  // the server answers no request.
  for (const std::string value : {"abc", "0", "3601", "1.5"}) {
    SCOPED_TRACE(value);
    const std::string message =
        "TRADELOOM_TIME_BUDGET_SECONDS must be a whole number of seconds from 1 to 3600, not \"" + value + "\"\n";
    const auto cli =
        runProcess(kCli, {"sales", "outcome-guide"}, {"TRADELOOM_TIME_BUDGET_SECONDS=" + value}, "", 60, dir_.string());
    EXPECT_EQ(cli.exitCode, 1);
    EXPECT_EQ(cli.err, "tradeloom: " + message);
    const auto server = runProcess(kServer, {}, {"TRADELOOM_API_KEY=k", "TRADELOOM_TIME_BUDGET_SECONDS=" + value},
                                   ping(1), 60, dir_.string());
    EXPECT_EQ(server.exitCode, 1);
    EXPECT_EQ(server.out, "");
    EXPECT_EQ(server.err, "tradeloom-mcp: " + message);
  }
}

}  // namespace
}  // namespace tl
