// The sales commands and operator tools as an operator and an MCP client use them: the built
// binaries in a throwaway repository whose .env names the private server, the clock fixed by
// faketime, every command word, the twelve tools against their commands, and the tables
// unchanged afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "support/binaries.h"
#include "support/process.h"
#include "support/sales_db.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using test::runProcess;

using test::kCli;
using test::kServer;
using test::kSourceDir;
// A Wednesday, 10:00 in California: inside the call window.
const std::string kNow = "2026-07-15 17:00:00";

// Each test gets a fresh git repository in the temp directory, holding a copy of the release risk
// script and a .env that names the test database. Commands run inside it under faketime, and
// tables are compared by digest to show they were not written.
class SalesBinaryTest : public test::SalesDbTest {
 protected:
  void SetUp() override {
    test::SalesDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The process id and the test name keep the directory apart across parallel test processes and
    // tests; any leftover from an earlier run is removed first.
    repo_ = fs::temp_directory_path() / ("tl-sales-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(repo_);
    fs::create_directories(repo_ / "scripts");
    fs::copy_file(fs::path(kSourceDir) / "scripts/release_risk_report.py", repo_ / "scripts/release_risk_report.py");
    // .env is ignored and committed with the script, so writing or rewriting .env later still
    // leaves git with nothing to report for the release risk script.
    std::ofstream(repo_ / ".gitignore") << ".env\n";
    // -b main fixes the branch name whatever the machine's git default is.
    git({"init", "-q", "-b", "main"});
    git({"add", "."});
    // The identity is given inline, so the commit works where no git user is configured.
    git({"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "init"});
    // cfg comes from SalesDbTest; calling writeEnv again with another name is how a test points
    // the binaries at a different database.
    writeEnv(cfg->DatabaseName);
  }
  void TearDown() override {
    if (!repo_.empty()) fs::remove_all(repo_);
    test::SalesDbTest::TearDown();
  }
  void git(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-C", repo_.string()};
    a.insert(a.end(), args.begin(), args.end());
    // A 60-second limit; a failing git call records a fatal failure that SetUp checks through the
    // base fixture's state.
    const auto r = runProcess("/usr/bin/git", a, {}, "", 60);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  void writeEnv(const std::string& name) {
    std::ofstream(repo_ / ".env") << "DATABASE_HOST=" << cfg->DatabaseHost << "\nDATABASE_PORT=" << cfg->DatabasePort
                                  << "\nDATABASE_NAME=" << name << "\nDATABASE_USER=" << cfg->DatabaseUser
                                  << "\nDATABASE_PASSWORD=" << cfg->DatabasePassword
                                  << "\nDATABASE_SSL_MODE=" << cfg->DatabaseSSLMode << "\n";
  }
  // The environment of every run: UTC for faketime, the sanitizer runtime may come after it.
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    more.push_back("TZ=UTC");
    more.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1");
    return more;
  }
  test::ProcessResult cli(const std::vector<std::string>& words, const std::string& now = kNow) {
    // faketime -f with an absolute time fixes the child's clock; the CLI runs in the repository
    // with a 300-second limit.
    std::vector<std::string> args = {"-f", now, kCli};
    args.insert(args.end(), words.begin(), words.end());
    return runProcess("/usr/bin/faketime", args, env(), "", 300, repo_.string());
  }
  // One operator-mode server session calling `tools` in order; the replies in order.
  std::vector<json::Value> tools(const std::vector<std::string>& names, std::vector<std::string> extraEnv = {}) {
    std::string input;
    for (size_t i = 0; i < names.size(); ++i) {
      // Ids start at 1 in request order, so reply i answers names[i]; each request is one line,
      // and the server answers line-framed input with one line per reply.
      input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) + R"(,"method":"tools/call","params":{"name":")" +
               names[i] + "\"}}\n";
    }
    extraEnv.push_back("TRADELOOM_API_KEY=k");
    extraEnv.push_back("TRADELOOM_MCP_OPERATOR=1");
    const auto r = runProcess("/usr/bin/faketime", {"-f", kNow, kServer}, env(extraEnv), input, 600, repo_.string());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<json::Value> replies;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      replies.push_back(json::parse(r.out.substr(at, nl - at)).value()["result"]);
    }
    EXPECT_EQ(replies.size(), names.size()) << r.out << r.err;
    return replies;
  }
  void seed() {
    // The fixture behind the key figures checked at the end: five cleaned leads, one do-not-call
    // lead, one pending new lead, a queued call and a completed one.
    cleanLeads("Lead", 5);
    lead({.key = "dnc", .company = "Do Not Call", .do_not_call = true});
    lead({.key = "new", .company = "New Lead", .approval_state = "pending", .crm_stage = "new_lead"});
    call("mock-1", "queued", "2 hours", R"('{"id":"mock-1"}')");
    call("done-1", "completed", "1 day");
  }

  fs::path repo_;
};

TEST_F(SalesBinaryTest, EveryCommandWordReadsOnlyAndTheToolsReturnTheSameReports) {
  seed();
  // Taken before any run and compared after the CLI runs and again after the tools, so any write
  // by a command or tool fails the test.
  const std::string before = tablesDigest();
  // The human forms are compared byte for byte by the reports' own tests; a command's human
  // form is run here only where no other test runs it through the command words (`human`), so
  // that a human form that fails or writes nothing on a real database is still caught.
  struct Command {
    std::vector<std::string> words;
    // key is the member of the tool's structuredContent that holds the report.
    std::string tool, key;  // the tool that runs the same command, if any
    bool human = false;
  } commands[] = {
      {{"health"}, "", ""},
      {{"calls", "status"}, "", ""},
      {{"calls", "get", "mock-1"}, "", "", true},
      {{"calls", "unresolved"}, "", "", true},
      {{"calls", "reconcile-plan"}, "", "", true},
      {{"calls", "stale-evidence"}, "", "", true},
      {{"calls", "provider-readback"}, "", ""},
      {{"calls", "cleanup-plan"}, "get_calls_cleanup_plan", "cleanup_plan"},
      {{"crm", "status"}, "", ""},
      {{"crm", "queue"}, "", ""},
      {{"sales", "readiness"}, "", ""},
      {{"sales", "blockers"}, "", ""},
      {{"sales", "go-no-go"}, "", ""},
      {{"sales", "call-window"}, "", ""},
      {{"sales", "briefing"}, "get_sales_briefing", "briefing"},
      {{"sales", "handoff"}, "get_sales_handoff", "handoff"},
      {{"sales", "packet"}, "get_sales_packet", "packet"},
      {{"sales", "scripts"}, "get_sales_scripts", "scripts"},
      {{"sales", "followups"}, "get_sales_followups", "followups"},
      {{"sales", "dashboard"}, "get_sales_dashboard", "dashboard"},
      {{"sales", "acceleration-plan"}, "get_sales_acceleration_plan", "acceleration_plan"},
      {{"sales", "outcome-guide"}, "get_sales_outcome_guide", "outcome_guide"},
      {{"sales", "call-day-checklist"}, "get_sales_call_day_checklist", "checklist"},
      {{"release", "risk"}, "get_release_risk", "report", true},
      {{"operator", "snapshot"}, "", "", true},
  };
  // The commands only read, so they run three at a time; what they wrote is judged in order.
  constexpr size_t kCommands = std::size(commands);
  // Indexed by command, so results are checked in table order whichever worker ran them.
  std::array<test::ProcessResult, kCommands> runs, humanRuns;
  {
    std::atomic<size_t> next = 0;
    auto work = [&] {
      // The atomic fetch-and-increment hands each index to exactly one of the three workers; i
      // gets its value in the condition before any use.
      for (size_t i; (i = next++) < kCommands;) {
        runs[i] = cli(commands[i].words);
        if (!commands[i].human) continue;
        auto humanWords = commands[i].words;
        humanWords.push_back("--human");
        humanRuns[i] = cli(humanWords);
      }
    };
    std::vector<std::jthread> workers;
    // jthreads join when this block ends, so every run is finished before the checks below.
    for (int t = 0; t < 3; ++t) workers.emplace_back(work);
  }
  std::map<std::string, json::Value> reports;
  std::vector<std::string> toolNames;
  for (size_t ci = 0; ci < kCommands; ++ci) {
    const Command& c = commands[ci];
    std::string words;
    for (const auto& w : c.words) words += (words.empty() ? "" : " ") + w;
    SCOPED_TRACE(words);
    const auto& r = runs[ci];
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
    const json::Value report = json::parse(r.out).value();
    // "calls get mock-1" reports its command as "calls get", without the id; every other command
    // reports its own words.
    EXPECT_EQ(report["command"], c.words.size() > 2 ? "calls get" : words);
    EXPECT_EQ(r.out.find(cfg->DatabasePassword), std::string::npos);
    reports[words] = report;
    if (!c.tool.empty()) toolNames.push_back(c.tool);

    if (!c.human) continue;
    const auto& human = humanRuns[ci];
    EXPECT_EQ(human.exitCode, 0) << human.err;
    EXPECT_FALSE(human.out.empty());
    EXPECT_EQ(human.out.find(cfg->DatabasePassword), std::string::npos);
  }
  EXPECT_EQ(tablesDigest(), before);

  // The snapshot tool goes last, so replies.back() is its answer, and the replies before it line
  // up with the commands that name a tool, in table order.
  toolNames.push_back("get_operator_snapshot");
  const auto replies = tools(toolNames);
  ASSERT_EQ(replies.size(), toolNames.size());
  size_t i = 0;
  for (const auto& c : commands) {
    if (c.tool.empty()) continue;
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(replies[i]["isError"], false) << replies[i].dump();
    std::string words;
    for (const auto& w : c.words) words += (words.empty() ? "" : " ") + w;
    EXPECT_EQ(replies[i]["structuredContent"]["tool"], c.tool);
    // Under the same fixed clock, the tool's embedded report must equal the CLI's JSON for the
    // same command.
    EXPECT_EQ(replies[i]["structuredContent"][c.key], reports[words]);
    ++i;
  }
  const json::Value& snapshot = replies.back()["structuredContent"]["snapshot"];
  EXPECT_EQ(snapshot["sales_dashboard"], reports["sales dashboard"]);
  // The snapshot's acceleration plan is the one the dashboard embeds, not a separate run.
  EXPECT_EQ(snapshot["acceleration_plan"], reports["sales dashboard"]["acceleration_plan"]);
  EXPECT_EQ(snapshot["cleanup_plan"], reports["calls cleanup-plan"]);
  EXPECT_EQ(snapshot["call_day_checklist"], reports["sales call-day-checklist"]);
  EXPECT_EQ(snapshot["release_risk"], reports["release risk"]);
  // The command's snapshot embeds the same reports.
  EXPECT_EQ(reports["operator snapshot"]["sales_dashboard"], reports["sales dashboard"]);
  EXPECT_EQ(reports["operator snapshot"]["call_day_checklist"], reports["sales call-day-checklist"]);
  EXPECT_EQ(tablesDigest(), before);

  // Key figures of this fixture.
  EXPECT_EQ(reports["sales packet"]["summary"]["ready_for_approval"], 5);
  EXPECT_EQ(reports["crm queue"]["summary"]["returned"], 7);
  EXPECT_EQ(reports["sales go-no-go"]["cleanup_candidates"], 1);
  EXPECT_EQ(reports["sales dashboard"]["call_window"]["window_open"], true);
  EXPECT_EQ(reports["operator snapshot"]["next_safe_action"],
            "review and approve the exact local cleanup text before rechecking sales go-no-go; no dialing");
}

TEST_F(SalesBinaryTest, AnUnconfirmedBindingExitsTwoAndEveryDatabaseToolFails) {
  // With DATABASE_NAME pointing elsewhere, the binding is not confirmed: the packet exits 2 with
  // its next action, while the outcome guide still exits 0.
  writeEnv("tradeloom");
  const auto packet = cli({"sales", "packet"});
  EXPECT_EQ(packet.exitCode, 2);
  EXPECT_NE(packet.out.find("\"next_safe_action\": \"fix canonical Staplebox DB binding before packet generation\""),
            std::string::npos);
  const auto guide = cli({"sales", "outcome-guide"});
  EXPECT_EQ(guide.exitCode, 0);

  // A git on the search path that leaves a trace shows the snapshot stops at the dashboard.
  const fs::path bin = repo_ / "shim-bin";
  fs::create_directories(bin);
  const fs::path trace = repo_ / "git-ran";
  // A shim git that appends to a trace file and then runs the real git; since the shim comes first
  // on PATH, a trace shows that something called git.
  std::ofstream(bin / "git") << "#!/bin/sh\necho ran >> '" << trace.string() << "'\nexec /usr/bin/git \"$@\"\n";
  // owner_all gives the owner execute permission, which the shell script needs.
  fs::permissions(bin / "git", fs::perms::owner_all);
  const std::string path = "PATH=" + bin.string() + ":/usr/local/bin:/usr/bin:/bin";
  const auto replies =
      tools({"get_sales_packet", "get_sales_scripts", "get_sales_followups", "get_sales_handoff", "get_sales_dashboard",
             "get_sales_briefing", "get_sales_acceleration_plan", "get_sales_call_day_checklist",
             "get_calls_cleanup_plan", "get_operator_snapshot", "get_sales_outcome_guide"},
            {path});
  ASSERT_EQ(replies.size(), 11u);
  // The snapshot's failure is reported as the sales dashboard's, so that entry appears twice.
  const std::string words[] = {
      "sales packet",   "sales scripts",           "sales followups",          "sales handoff",      "sales dashboard",
      "sales briefing", "sales acceleration-plan", "sales call-day-checklist", "calls cleanup-plan", "sales dashboard"};
  for (size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(words[i]);
    EXPECT_EQ(replies[i]["isError"], true);
    EXPECT_EQ(replies[i]["content"][0]["text"], "tradeloom " + words[i] + " exited with code 2");
  }
  // The outcome guide tool, like its command, does not fail on an unconfirmed binding.
  EXPECT_EQ(replies[10]["isError"], false);
  // No trace file means the snapshot stopped at the failing dashboard before release risk ran git.
  EXPECT_FALSE(fs::exists(trace)) << "release risk ran after the dashboard failed";
}

TEST_F(SalesBinaryTest, TheProcessClockDecidesTheWindowOfTheDashboardChecklistAndBriefing) {
  // The window is judged in California time from the faked UTC clock. The Friday case is 01:00 UTC
  // on Saturday, which is 17:00 Pacific Standard Time, past the 16:30 close, so the next window is
  // Monday at -07:00 after the clock change. The winter case is 08:59:59 at -08:00, one second
  // before nine.
  cleanLeads("Lead", 5);
  struct Case {
    std::string name, now;
    std::string window;  // the dashboard's window fields
    std::string checkLine;
  } cases[] = {
      {"Wednesday morning in summer", "2026-07-15 17:00:00", "window=open window_open=true",
       "check=california_window status=ready blocking=false evidence=\"window_open=true\""},
      {"Friday evening before the spring change", "2026-03-07 01:00:00", "window=closed window_open=false",
       "check=california_window status=blocked blocking=true evidence=\"window_open=false\" next=\"wait for "
       "2026-03-09T09:00:00-07:00 to 2026-03-09T16:30:00-07:00\""},
      {"Monday after the spring change", "2026-03-09 16:00:00", "window=open window_open=true",
       "check=california_window status=ready blocking=false evidence=\"window_open=true\""},
      {"a winter Monday before nine", "2026-01-12 16:59:59", "window=closed window_open=false",
       "check=california_window status=blocked blocking=true evidence=\"window_open=false\" next=\"wait for "
       "2026-01-12T09:00:00-08:00 to 2026-01-12T16:30:00-08:00\""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto checklist = cli({"sales", "call-day-checklist", "--human"}, c.now);
    EXPECT_EQ(checklist.exitCode, 0) << checklist.err;
    EXPECT_NE(checklist.out.find("\n" + c.checkLine), std::string::npos) << checklist.out;
    if (i >= 2) continue;  // the dashboard and the briefing read the same window; two cases show it
    const auto dashboard = cli({"sales", "dashboard", "--human"}, c.now);
    // crm_ready=5 matches the five leads cleaned in above; the spaces around the window fields
    // make the match cover whole fields.
    EXPECT_NE(dashboard.out.find(" crm_ready=5 " + c.window + " "), std::string::npos) << dashboard.out;
    const auto briefing = cli({"sales", "briefing", "--human"}, c.now);
    EXPECT_NE(briefing.out.find(" " + c.window + " "), std::string::npos) << briefing.out;
  }
}

TEST_F(SalesBinaryTest, AConfigurationThatDoesNotLoadFailsEveryReportAndTool) {
  // A port that is not a number makes configuration loading fail; the CLI then exits 1 with the
  // error on stderr only, and each tool returns the same text as its error.
  std::ofstream(repo_ / ".env.local") << "DATABASE_PORT=fifty\n";
  const std::string error =
      "env: parse error on field \"DatabasePort\" of type \"int\": parsing \"fifty\": invalid syntax";
  const auto packet = cli({"sales", "packet"});
  EXPECT_EQ(packet.exitCode, 1);
  EXPECT_EQ(packet.out, "");
  EXPECT_EQ(packet.err, error + "\n");
  const auto replies = tools({"get_sales_dashboard", "get_operator_snapshot", "get_sales_followups"});
  ASSERT_EQ(replies.size(), 3u);
  for (const auto& r : replies) {
    EXPECT_EQ(r["isError"], true);
    EXPECT_EQ(r["content"][0]["text"], error);
  }
}

TEST_F(SalesBinaryTest, AFailingReleaseRiskFailsTheSnapshotCommand) {
  seed();
  // Without the script, the release risk step fails and the whole snapshot command fails with exit
  // code 1, writing nothing to stdout.
  fs::remove(repo_ / "scripts/release_risk_report.py");
  const auto r = cli({"operator", "snapshot"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("release risk report failed: ")) << r.err;
}

}  // namespace
}  // namespace tl
