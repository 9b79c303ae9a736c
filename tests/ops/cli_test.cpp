#include "ops/cli.h"

#include <gtest/gtest.h>

#include "support/fake_http.h"

namespace tl::ops {
namespace {

const std::string kUsage =
    "Usage:\n"
    "  tradeloom health\n"
    "  tradeloom operator snapshot\n"
    "  tradeloom calls status\n"
    "  tradeloom calls get <callId>\n"
    "  tradeloom calls unresolved\n"
    "  tradeloom calls reconcile-plan\n"
    "  tradeloom calls stale-evidence\n"
    "  tradeloom calls provider-readback\n"
    "  tradeloom calls cleanup-plan\n"
    "  tradeloom crm status\n"
    "  tradeloom crm queue\n"
    "  tradeloom sales readiness\n"
    "  tradeloom sales blockers\n"
    "  tradeloom sales go-no-go\n"
    "  tradeloom sales call-window\n"
    "  tradeloom sales briefing\n"
    "  tradeloom sales handoff\n"
    "  tradeloom sales packet\n"
    "  tradeloom sales scripts\n"
    "  tradeloom sales followups\n"
    "  tradeloom sales dashboard\n"
    "  tradeloom sales acceleration-plan\n"
    "  tradeloom sales outcome-guide\n"
    "  tradeloom sales call-day-checklist\n"
    "Options:\n"
    "  --json   default output mode (JSON, observability only)\n"
    "  --human  optional human-readable output\n";

struct Outcome {
  int code;
  std::string out, err;
};

// A runner with a fixed configuration (or a failing loader) and the real opener.
class RunTest : public ::testing::Test {
 protected:
  Config cfg;
  std::optional<std::string> loadError;
  int loads = 0;

  void SetUp() override {
    cfg.DatabaseHost = "127.0.0.1";
    cfg.DatabasePort = test::closedPort();
    cfg.DatabaseName = "tradeloom";
    cfg.DatabaseUser = "reader";
    cfg.DatabasePassword = "s3cr&t<pw>";
    cfg.DatabaseSSLMode = "disable";
  }

  Outcome run(std::vector<std::string> words) {
    auto out = std::make_shared<StringWriter>();
    auto err = std::make_shared<StringWriter>();
    CLI cli = New().WithDependencies(out, err);
    cli.loadConfig = [this]() -> Result<std::shared_ptr<Config>> {
      ++loads;
      if (loadError) return fail(*loadError);
      return std::make_shared<Config>(cfg);
    };
    const int code = cli.Run(Context::background(), words);
    return {code, out->text, err->text};
  }
};

TEST_F(RunTest, UsageForEmptyHelpUnknownAndIncompleteCommands) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--json"},
      {"--human", "--json"},
      {"help"},
      {"-h", "health"},
      {"--help"},
      {"calls", "--help"},
      {"sales", "help"},
      {"Health"},
      {"calls"},
      {"calls", "get"},
      {"calls", "get", "-h"},
      {"crm"},
      {"crm", "leads"},
      {"release"},
      {"release", "Risk"},
      {"operator", "status"},
      {"nonsense", "words"},
  };
  for (const auto& words : cases) {
    std::string trace;
    for (const auto& w : words) trace += w + " ";
    SCOPED_TRACE(trace);
    const Outcome o = run(words);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kUsage);
  }
  EXPECT_EQ(loads, 0);
}

TEST_F(RunTest, HealthWithoutCanonicalBindingIsWrittenAndExitsTwo) {
  const Outcome o = run({"health"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "{\n"
            "  \"command\": \"health\",\n"
            "  \"observability_readiness\": \"blocked\",\n"
            "  \"observability_ready\": false,\n"
            "  \"canonical_db_binding_confirmed\": false,\n"
            "  \"live_calling_allowed\": false,\n"
            "  \"live_calling_gate\": \"requires explicit human approval\",\n"
            "  \"call_create_enabled\": false,\n"
            "  \"config\": {\n"
            "    \"database_name\": \"tradeloom\",\n"
            "    \"database_host\": \"127.0.0.1\",\n"
            "    \"database_port\": " +
                std::to_string(cfg.DatabasePort) +
                ",\n"
                "    \"database_user\": \"reader\",\n"
                "    \"database_ssl_mode\": \"disable\",\n"
                "    \"database_password_present\": true,\n"
                "    \"database_url_redacted\": "
                "\"postgres://reader:\\u003credacted\\u003e@127.0.0.1/tradeloom?sslmode=disable\"\n"
                "  },\n"
                "  \"database\": {\n"
                "    \"reachable\": false\n"
                "  },\n"
                "  \"notes\": [\n"
                "    \"DATABASE_NAME must be the canonical operations database \\\"staplebox\\\"\"\n"
                "  ]\n"
                "}\n");
  EXPECT_EQ(o.out.find("s3cr"), std::string::npos);
}

TEST_F(RunTest, OutputFlagsMayStandAnywhere) {
  for (const auto& words : std::vector<std::vector<std::string>>{{"--human", "health"},
                                                                 {"health", "--human"},
                                                                 {"--json", "health", "--human", "--json"},
                                                                 {"health", "x", "--human"}}) {
    const Outcome o = run(words);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out,
              "health=blocked ready=false canonical_db=false "
              "db=postgres://reader:<redacted>@127.0.0.1/tradeloom?sslmode=disable\n");
  }
}

TEST_F(RunTest, HealthProbeFailuresAreReportedNotErrors) {
  cfg.DatabaseName = " staplebox ";
  Outcome o = run({"health"});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("\"observability_readiness\": \"unknown\""), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"checked_at\": \""), std::string::npos);
  EXPECT_NE(o.out.find("\"notes\": [\n    \"database ping failed\"\n  ]"), std::string::npos) << o.out;

  cfg.DatabaseSSLMode = "sometimes";  // the client refuses it: the pool cannot be opened
  o = run({"health"});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("\"database connection unavailable\""), std::string::npos) << o.out;

  cfg.DatabaseHost = "  ";
  cfg.DatabasePort = 0;
  cfg.DatabaseUser = "";
  cfg.DatabaseSSLMode = "\t";
  o = run({"health"});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.out.find("\"notes\": [\n    \"DATABASE_HOST is required\",\n    \"DATABASE_PORT is required\",\n"
                       "    \"DATABASE_USER is required\",\n    \"DATABASE_SSL_MODE is required\"\n  ]"),
            std::string::npos)
      << o.out;
}

TEST_F(RunTest, OperationErrorsPrintTheBareTextAndExitOne) {
  loadError = "env: parse error on field \"Port\" of type \"int\": parsing \"x\": invalid syntax";
  const Outcome o = run({"health", "--human"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, *loadError + "\n");

  // Only the subcommand position is a help word: this runs calls status, which fails to load.
  const Outcome later = run({"calls", "status", "-h"});
  EXPECT_EQ(later.code, 1);
  EXPECT_EQ(later.err, *loadError + "\n");
}

TEST_F(RunTest, StaticReportsExitZeroWithoutConfiguration) {
  loadError = "must not be loaded";
  Outcome o = run({"sales", "outcome-guide", "--human"});
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(
      o.out.starts_with("sales_outcome_guide read_only=true outcomes=7 live_calling_allowed=false "
                        "call_create_enabled=false followup_send_enabled=false next=use this guide after a "
                        "real outcome exists; until then keep no-dial gates closed\n"))
      << o.out;
  o = run({"sales", "call-window"});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("\"timezone\": \"America/Los_Angeles\""), std::string::npos);
  EXPECT_EQ(loads, 0);
}

}  // namespace
}  // namespace tl::ops
