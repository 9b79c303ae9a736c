// The operator command set as operators and the MCP server use it: the built `tradeloom`
// and `tradeloom-mcp` binaries, their working directory, .env files and exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "support/binaries.h"
#include "support/fake_http.h"
#include "support/pg.h"
#include "support/process.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using test::runProcess;

using test::kCli;
using test::kServer;
using test::kSourceDir;

// The report a tool call returns under `key`, from one operator-mode server run.
json::Value toolReport(const std::string& tool, const std::string& key, const std::string& cwd,
                       const std::vector<std::string>& env = {}) {
  // The caller's entries come first and the API key and operator flag are appended after them, so
  // every call starts the server in operator mode without each caller repeating those two
  // settings.
  std::vector<std::string> e = env;
  e.push_back("TRADELOOM_API_KEY=k");
  e.push_back("TRADELOOM_MCP_OPERATOR=1");
  // One newline-terminated JSON-RPC line goes to the server's standard input: a tools/call that
  // gives only the tool's name and no arguments.
  const auto r =
      runProcess(kServer, {}, e,
                 R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + "\"}}\n", 120, cwd);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value; a
  // bad exit code is recorded and the reply is still parsed.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto reply = json::parse(r.out);
  // Output that is not JSON records the raw text and returns a value built from nullptr, so the
  // caller's equality check fails instead of dereferencing an empty parse.
  if (!reply) {
    ADD_FAILURE() << r.out;
    return nullptr;
  }
  // The tool's report sits under result.structuredContent[key]; the callers compare it as parsed
  // JSON with what the command line printed, so byte-level formatting does not matter.
  const json::Value& result = (*reply)["result"];
  EXPECT_EQ(result["isError"], false) << r.out;
  return result["structuredContent"][key];
}

// Each test gets its own empty directory under the system temp path, named from the process id and
// the test's name, so tests and concurrent runs never see each other's .env files.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tl-cli-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clearing first removes anything a previous run with the same pid and test name left behind,
    // such as a stale .env.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Removes the directory with everything the test put in it, FIFOs and settings files included.
  void TearDown() override { fs::remove_all(dir_); }
  // Creates or truncates the file; the temporary stream is closed at the end of the statement, so
  // the text is on disk before the next process starts.
  void dotenv(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  fs::path dir_;
};

TEST_F(ScratchDir, UsageAndStaticReportsFromAShell) {
  // A flag with no command prints nothing on standard output, prints the usage text, which begins
  // with the health command, on standard error, and exits 1.
  auto usage = runProcess(kCli, {"--human"}, {}, "", 60, dir_.string());
  EXPECT_EQ(usage.exitCode, 1);
  EXPECT_EQ(usage.out, "");
  EXPECT_TRUE(usage.err.starts_with("Usage:\n  tradeloom health\n")) << usage.err;

  // The outcome guide needs no database or settings, so it runs from the empty scratch directory
  // and exits 0 with an empty standard error.
  auto guide = runProcess(kCli, {"sales", "outcome-guide"}, {}, "", 60, dir_.string());
  EXPECT_EQ(guide.exitCode, 0);
  EXPECT_EQ(guide.err, "");
  EXPECT_TRUE(guide.out.ends_with("}\n"));
  // The MCP tool returns the same report, its keys in byte order.
  EXPECT_EQ(json::parse(guide.out).value(), toolReport("get_sales_outcome_guide", "outcome_guide", dir_.string()));

  // The --human form prints key=value text instead of JSON, and its first key is window_status.
  auto window = runProcess(kCli, {"--human", "sales", "call-window"}, {}, "", 60, dir_.string());
  EXPECT_EQ(window.exitCode, 0);
  EXPECT_TRUE(window.out.starts_with("window_status=")) << window.out;

  // A PORT far beyond the int range fails while the settings are parsed, before the command runs:
  // exit 1, empty standard output, and the parser's message naming the field and its type.
  auto bad = runProcess(kCli, {"health"}, {"PORT=99999999999"}, "", 60, dir_.string());
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "env: parse error on field \"Port\" of type \"int\": parsing \"99999999999\": value out of range\n");
}

TEST_F(ScratchDir, ReleaseRiskOfThisRepositoryAgreesWithTheTool) {
  // Run from the source directory, which the command needs inside a git work tree; it gets the
  // longer limit of 120, like the server run below.
  auto cli = runProcess(kCli, {"release", "risk"}, {}, "", 120, kSourceDir);
  ASSERT_EQ(cli.exitCode, 0) << cli.err << cli.out;
  // value() throws on output that is not JSON, which fails the test at this line.
  const json::Value report = json::parse(cli.out).value();
  EXPECT_EQ(report["command"], "release risk");
  EXPECT_EQ(report, toolReport("get_release_risk", "report", kSourceDir));

  // The same command from the scratch directory, which is outside any repository, exits 1 with the
  // repository-root lookup error.
  auto outside = runProcess(kCli, {"release", "risk"}, {}, "", 60, dir_.string());
  EXPECT_EQ(outside.exitCode, 1);
  EXPECT_TRUE(outside.err.starts_with("git repo root lookup failed: ")) << outside.err;
}

TEST_F(ScratchDir, DatabaseReportsReadDotenvAndNeverShowThePassword) {
  TL_REQUIRE_TEST_DATABASE(db);
  // With both tables emptied, the single row inserted below is the only call, which is why exactly
  // one cleanup candidate is expected.
  test::ownerExec("TRUNCATE sales_calls, sales_call_events");
  // A call still queued and last updated two hours ago; the plan below counts it as the one
  // cleanup candidate.
  test::ownerExec(
      "INSERT INTO sales_calls (lead_id, phone_e164, assistant_id, status, call_id, vapi_response, updated_at) "
      "VALUES ('11111111-1111-4111-8111-111111111111', '+13105550123', 'a', 'queued', 'mock-1', "
      "'{\"id\":\"mock-1\"}', now() - interval '2 hours')");
  // The fake provider answers every request with status 500; its URL reaches the program only
  // through VAPI_BASE_URL in .env.
  test::FakeServer vapi([](const test::SeenRequest&, httplib::Response& res) { res.status = 500; });
  // .env supplies what the process environment leaves blank; .env.local wins over both.
  dotenv(".env", "DATABASE_HOST=" + db.DatabaseHost + "\nDATABASE_PORT=" + std::to_string(db.DatabasePort) +
                     "\nDATABASE_NAME=not-canonical\nDATABASE_USER=" + db.DatabaseUser + "\nDATABASE_PASSWORD='" +
                     db.DatabasePassword + "'\nVAPI_BASE_URL=" + vapi.url() + "\n");
  // The export prefix must be accepted; this DATABASE_NAME replaces the not-canonical one from
  // .env, which is why the health line shows canonical_db=true.
  dotenv(".env.local", "export DATABASE_NAME=staplebox\n");
  // A host of two spaces counts as blank, so the host from .env is used; the SSL mode appears only
  // in the process environment and is still honoured.
  const std::vector<std::string> env = {"DATABASE_SSL_MODE=disable", "DATABASE_HOST=  "};

  auto health = runProcess(kCli, {"health"}, env, "", 60, dir_.string());
  EXPECT_EQ(health.exitCode, 0) << health.err;
  EXPECT_NE(health.out.find("\"observability_readiness\": \"ready\""), std::string::npos) << health.out;
  auto human = runProcess(kCli, {"health", "--human"}, env, "", 60, dir_.string());
  // The human health line shows the connection URL with the password replaced by <redacted>.
  EXPECT_TRUE(human.out.starts_with("health=ready ready=true canonical_db=true db=postgres://" + db.DatabaseUser +
                                    ":<redacted>@"))
      << human.out;

  auto plan = runProcess(kCli, {"calls", "cleanup-plan"}, env, "", 60, dir_.string());
  EXPECT_EQ(plan.exitCode, 0) << plan.err;
  const json::Value report = json::parse(plan.out).value();
  EXPECT_EQ(report["summary"]["cleanup_candidates"], 1);
  // The previewed SQL transaction ends with ROLLBACK.
  EXPECT_EQ(report["sql_preview"]["transaction_lines"].back(), "ROLLBACK;");
  // The tool run uses the same directory and environment, so it reads the same .env files and must
  // return an identical plan.
  EXPECT_EQ(report, toolReport("get_calls_cleanup_plan", "cleanup_plan", dir_.string(), env));

  // The password must appear in neither stream of any of the three runs, including the URL shown
  // by the human health line.
  for (const auto& r : {health, human, plan}) {
    EXPECT_EQ(r.out.find(db.DatabasePassword), std::string::npos);
    EXPECT_EQ(r.err.find(db.DatabasePassword), std::string::npos);
  }

  // .env.local now overrides the password as well, while .env still supplies the host, port and
  // user.
  dotenv(".env.local", "DATABASE_NAME=staplebox\nDATABASE_PASSWORD=wrong\n");
  // A database that refuses the login still exits 0; the status reports unknown readiness, no
  // tables and no calls.
  auto refused = runProcess(kCli, {"calls", "status", "--human"}, env, "", 60, dir_.string());
  EXPECT_EQ(refused.exitCode, 0);
  EXPECT_EQ(refused.out,
            "readiness=unknown ready=false canonical_db=true tables=false active_calls=0 cleanup_required=false "
            "calls=[] events=0 next=\"\"\n");
}

// The causes behind a report's notes go to standard error, one line each per run; standard
// output and the exit code stay what they were.
TEST_F(ScratchDir, TheCommandLineTellsTheCause) {
  TL_REQUIRE_TEST_DATABASE(db);
  test::ownerExec("TRUNCATE sales_calls, sales_call_events");
  test::ownerExec(
      "INSERT INTO sales_calls (lead_id, phone_e164, assistant_id, status, call_id, vapi_response, updated_at) "
      "VALUES ('11111111-1111-4111-8111-111111111111', '+13105550123', 'a', 'queued', "
      "'22222222-2222-4222-8222-222222222222', NULL, now() - interval '2 hours')");
  // Everything but the port and password, which each case adds; no .env file exists yet, so each
  // run's first standard-error line is noDotenv.
  const std::vector<std::string> base = {"DATABASE_HOST=" + db.DatabaseHost, "DATABASE_NAME=staplebox",
                                         "DATABASE_USER=" + db.DatabaseUser, "DATABASE_SSL_MODE=disable"};
  // Returns a fresh copy of base with the extra entries appended, so no case changes base.
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> env = base;
    env.insert(env.end(), more.begin(), more.end());
    return env;
  };
  const std::string port = "DATABASE_PORT=" + std::to_string(db.DatabasePort);
  // Port 1 is expected to have no listener, and 99999 lies beyond the 65535 TCP port limit; each
  // case expects a cause that starts with the database prefix and contains the given fragment.
  struct Case {
    std::string what;
    std::vector<std::string> env;
    std::vector<std::string> causes;  // each in a line of its own, in this order
  } cases[] = {
      {"a wrong password",
       with({port, "DATABASE_PASSWORD=not-the-password-0123"}),
       {"tradeloom: database: ", "password authentication failed for user"}},
      {"no server on the port", with({"DATABASE_PORT=1", "DATABASE_PASSWORD=x"}), {"tradeloom: database: ", "refused"}},
      {"a port out of range", with({"DATABASE_PORT=99999", "DATABASE_PASSWORD=x"}), {"tradeloom: database: ", "port"}},
  };
  // Printed once per run when neither settings file exists in the working directory.
  const std::string noDotenv = "tradeloom: no .env or .env.local file in " + dir_.string() +
                               ": the settings come from the environment alone\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Standard output and the exit code match the wrong-password run of the previous test whatever
    // the cause.
    const auto r = runProcess(kCli, {"calls", "status", "--human"}, c.env, "", 60, dir_.string());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out,
              "readiness=unknown ready=false canonical_db=true tables=false active_calls=0 cleanup_required=false "
              "calls=[] events=0 next=\"\"\n");
    // The settings' source, then the cause as the client said it, each once.
    ASSERT_TRUE(r.err.starts_with(noDotenv)) << r.err;
    // What follows the source line must be exactly one line: the prefix, then the client's own
    // wording.
    const std::string cause = r.err.substr(noDotenv.size());
    EXPECT_TRUE(cause.starts_with(c.causes[0])) << cause;
    EXPECT_NE(cause.find(c.causes[1]), std::string::npos) << cause;
    EXPECT_EQ(std::count(cause.begin(), cause.end(), '\n'), 1) << cause;
    // The wrong password in the environment must not be echoed in the error.
    EXPECT_EQ(r.err.find("not-the-password-0123"), std::string::npos);
  }
  // A provider read skipped for want of a key; with a .env file, no word on the settings' source.
  dotenv(".env", port + "\nDATABASE_PASSWORD='" + db.DatabasePassword + "'\n");
  // The readback still exits 0; the report says the key is required and standard error carries
  // only the skip line.
  const auto readback = runProcess(kCli, {"calls", "provider-readback"}, base, "", 60, dir_.string());
  EXPECT_EQ(readback.exitCode, 0) << readback.err;
  EXPECT_NE(readback.out.find("VAPI_API_KEY is required"), std::string::npos) << readback.out;
  EXPECT_EQ(readback.err, "tradeloom: provider readback skipped: VAPI_API_KEY is not set\n");
  // In process (an operator tool), the causes stay out of the tool's text.
  const json::Value plan = toolReport("get_calls_cleanup_plan", "cleanup_plan", dir_.string(), base);
  EXPECT_EQ(plan["command"], "calls cleanup-plan");
}

// A copy of the program, elsewhere, with nothing beside it, under faketime (whose preload the
// sanitizer runtime is told to accept): the California zone comes from the system's zone
// database in summer and in winter, and a database without it is told on standard error.
TEST_F(ScratchDir, CallWindowOfACopiedBinaryUsesTheSystemZone) {
  // The copy sits alone in dir_/bin, so the program cannot rely on files placed beside the built
  // binary.
  const fs::path copy = dir_ / "bin" / "tradeloom";
  fs::create_directories(copy.parent_path());
  fs::copy_file(kCli, copy);
  // at is the stopped UTC clock, now the expected local time: 20:00 UTC in July gives 13:00 at
  // -07:00, in January 12:00 at -08:00, and without zone data the fixed UTC-8 gives 12:00 in July.
  struct Case {
    std::string name, at, tzdir, now, err;
  } cases[] = {
      {"July", "2026-07-15 20:00:00", "", "2026-07-15T13:00:00-07:00", ""},
      {"January", "2026-01-14 20:00:00", "", "2026-01-14T12:00:00-08:00", ""},
      {"July without the zone", "2026-07-15 20:00:00", (dir_ / "no-zones").string(), "2026-07-15T12:00:00-08:00",
       "call window: time zone America/Los_Angeles is missing from the time-zone database (" +
           (dir_ / "no-zones/America/Los_Angeles").string() +
           ": No such file or directory); times are shown in a fixed UTC-8 zone without daylight saving time\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // verify_asan_link_order=0 comes before any options already set, and those options follow
    // after the colon.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // TZ=UTC makes faketime read c.at as UTC, so the expected California times follow from fixed
    // offsets.
    std::vector<std::string> env = {"TZ=UTC", "ASAN_OPTIONS=verify_asan_link_order=0:" + std::string(asan ? asan : "")};
    // Only the fallback case sets TZDIR, to a directory that is never created, so the zone file
    // lookup fails with No such file or directory.
    if (!c.tzdir.empty()) env.push_back("TZDIR=" + c.tzdir);
    // A stopped clock at c.at, read in the zone TZ names (UTC).
    const auto r =
        runProcess("faketime", {"-f", c.at, copy.string(), "sales", "call-window"}, env, "", 60, dir_.string());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // An empty standard error when the zone loads; otherwise exactly one fallback line naming the
    // missing file.
    EXPECT_EQ(r.err, c.err);
    const auto report = json::parse(r.out);
    ASSERT_TRUE(report.has_value()) << r.out;
    EXPECT_EQ((*report)["california_now"], c.now);
    // The report still names America/Los_Angeles under the fallback; only the offset in
    // california_now shows the difference.
    EXPECT_EQ((*report)["timezone"], "America/Los_Angeles");
  }
}

// In the server, a report that succeeds with the fallback zone tells it on the server's
// standard error, never in the protocol stream.
TEST_F(ScratchDir, TheServerTellsTheFallbackZoneOnItsStandardError) {
  TL_REQUIRE_TEST_DATABASE(db);
  // .env holds every database setting, SSL mode included, so the process environment adds only the
  // key, the operator flag and TZDIR.
  dotenv(".env", "DATABASE_HOST=" + db.DatabaseHost + "\nDATABASE_PORT=" + std::to_string(db.DatabasePort) +
                     "\nDATABASE_NAME=staplebox\nDATABASE_USER=" + db.DatabaseUser + "\nDATABASE_PASSWORD='" +
                     db.DatabasePassword + "'\nDATABASE_SSL_MODE=disable\n");
  // TZDIR points at the missing directory, so the call window inside the dashboard has to fall
  // back to UTC-8.
  const auto r = runProcess(
      kServer, {}, {"TRADELOOM_API_KEY=k", "TRADELOOM_MCP_OPERATOR=1", "TZDIR=" + (dir_ / "no-zones").string()},
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_sales_dashboard"}})"
      "\n",
      120, dir_.string());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto reply = json::parse(r.out);
  ASSERT_TRUE(reply.has_value()) << r.out;
  // The fallback does not turn the dashboard into an error.
  EXPECT_EQ((*reply)["result"]["isError"], false) << r.out;
  EXPECT_NE(r.err.find("call window: time zone America/Los_Angeles is missing from the time-zone database ("),
            std::string::npos)
      << r.err;
  // The notice stays off standard output, where each line is a JSON-RPC message.
  EXPECT_EQ(r.out.find("call window: time zone"), std::string::npos);
}

TEST_F(ScratchDir, SettingsFilesThatAreNotRegularFilesFailAtOnce) {
  // A FIFO would block the reader until some writer came along.
  for (const std::string name : {".env", ".env.local"}) {
    SCOPED_TRACE(name);
    // Both files are removed so that each pass has exactly one FIFO; fs::remove on a missing file
    // returns false without throwing.
    fs::remove(dir_ / ".env");
    fs::remove(dir_ / ".env.local");
    // With no writer, a plain open of this FIFO for reading would block, so the program has to
    // refuse it as not a regular file.
    ASSERT_EQ(::mkfifo((dir_ / name).c_str(), 0600), 0);
    // The program returns with exit 1 and an error naming the file instead of hanging until the
    // limit of 60.
    const auto r = runProcess(kCli, {"health"}, {}, "", 60, dir_.string());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "open " + name + ": not a regular file\n");
  }
  // The server answers the operator tool with that error and goes on serving.
  const std::string error = "open .env.local: not a regular file";
  // Two requests on one input: the failing tool call, then a ping showing the server is still
  // serving; neither request carries a jsonrpc field, yet both replies do.
  const auto served = runProcess(kServer, {}, {"TRADELOOM_API_KEY=k", "TRADELOOM_MCP_OPERATOR=1"},
                                 R"({"id":1,"method":"tools/call","params":{"name":"get_calls_cleanup_plan"}})"
                                 "\n"
                                 R"({"id":2,"method":"ping"})"
                                 "\n",
                                 60, dir_.string());
  EXPECT_EQ(served.exitCode, 0);
  // The error comes back as a tool result with isError true, the text in content and the same text
  // under structuredContent.error, followed by the ping's empty result.
  EXPECT_EQ(served.out, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":")" + error +
                            R"(","type":"text"}],"isError":true,"structuredContent":{"error":")" + error +
                            "\"}}}\n"
                            R"({"jsonrpc":"2.0","id":2,"result":{}})"
                            "\n");
}

TEST_F(ScratchDir, AReportThatCannotBeWrittenExitsOneWithTheWriteError) {
  // Standard output on a full disk, and on a pipe whose reader is already gone.
  const std::string closedPipe =
      "import os, sys\nr, w = os.pipe()\nos.close(r)\nos.dup2(w, 1)\nos.execv(sys.argv[1], sys.argv[1:])\n";
  // One JSON report and one human report, so both output paths must report the failed write.
  for (const auto& words : {std::vector<std::string>{"sales", "outcome-guide"}, {"--human", "sales", "call-window"}}) {
    SCOPED_TRACE(words.back());
    // sh passes kCli as $0 and the words as $@, and /dev/full fails every write with no space left
    // on device.
    std::vector<std::string> full = {"-c", "exec \"$0\" \"$@\" >/dev/full", kCli};
    full.insert(full.end(), words.begin(), words.end());
    const auto disk = runProcess("/bin/sh", full, {}, "", 60, dir_.string());
    EXPECT_EQ(disk.exitCode, 1);
    EXPECT_EQ(disk.err, "write stdout: No space left on device\n");

    // /usr/bin/env finds python3 on the PATH.
    std::vector<std::string> pipe = {"python3", "-c", closedPipe, kCli};
    pipe.insert(pipe.end(), words.begin(), words.end());
    const auto closed = runProcess("/usr/bin/env", pipe, {}, "", 60, dir_.string());
    EXPECT_EQ(closed.exitCode, 1);
    EXPECT_EQ(closed.err, "write stdout: Broken pipe\n");
  }
}

}  // namespace
}  // namespace tl
