// sales readiness against the private server.
#include "ops/gating/readiness.h"

#include "support/pg.h"
#include "support/sales_db.h"

namespace tl::ops {
namespace {

// Runs the sales readiness command against a seeded sales database and checks its gate report.
// Each test seeds leads or calls through the base fixture helpers. It then reads the report either
// as printed output from the command runner or as the struct returned by salesReadiness. The gate
// helper picks out one named gate so a test can check it alone. Across the tests, next_safe_action
// is expected to come from the first blocking gate in list order.
class ReadinessTest : public test::SalesDbTest {
 protected:
  // Scans the gates in report order and returns the first one with that name. On a miss it records
  // a non-fatal failure and returns a static default gate. The caller's reference then stays
  // valid, and its later checks fail on the empty fields instead of crashing.
  const salesGate& gate(const SalesReadinessReport& r, const std::string& name) {
    for (const auto& g : r.gates) {
      if (g.name == name) return g;
    }
    ADD_FAILURE() << "no gate " << name;
    static const salesGate none;
    return none;
  }
};

TEST_F(ReadinessTest, TechnicalGatesGreenLeaveOnlyHumanApproval) {
  lead({.key = "a", .company = "A"});
  // A completed call a day old counts toward total_calls but toward no active status, so the
  // active queue stays ready.
  call("done-1", "completed", "1 day");
  const auto r = test::runCommand(cli(), {"sales", "readiness"});
  // Exit code 0 although readiness is blocked, because only the human approval gate blocks and
  // that gate alone does not fail the command.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "{\n"
            "  \"command\": \"sales readiness\",\n"
            "  \"observability_readiness\": \"blocked\",\n"
            "  \"observability_ready\": true,\n"
            "  \"canonical_db_binding_confirmed\": true,\n"
            "  \"live_calling_allowed\": false,\n"
            "  \"prospect_calling_allowed\": false,\n"
            "  \"live_calling_gate\": \"requires explicit human approval\",\n"
            "  \"call_create_enabled\": false,\n"
            "  \"gates\": [\n"
            "    {\n"
            "      \"name\": \"canonical_db\",\n"
            "      \"status\": \"ready\",\n"
            "      \"blocking\": false,\n"
            "      \"evidence\": \"database=staplebox host=" +
                cfg->DatabaseHost +
                "\"\n"
                "    },\n"
                "    {\n"
                "      \"name\": \"call_observability\",\n"
                "      \"status\": \"ready\",\n"
                "      \"blocking\": false,\n"
                "      \"evidence\": \"sales_calls=true sales_call_events=true total_calls=1 total_events=0\"\n"
                "    },\n"
                "    {\n"
                "      \"name\": \"active_call_queue\",\n"
                "      \"status\": \"ready\",\n"
                "      \"blocking\": false,\n"
                "      \"evidence\": \"queued=0 started=0 ringing=0 in_progress=0\"\n"
                "    },\n"
                "    {\n"
                "      \"name\": \"crm_lead_queue\",\n"
                "      \"status\": \"ready\",\n"
                "      \"blocking\": false,\n"
                "      \"evidence\": \"crm_leads=true total_leads=1\"\n"
                "    },\n"
                "    {\n"
                "      \"name\": \"human_approval\",\n"
                "      \"status\": \"blocked\",\n"
                "      \"blocking\": true,\n"
                "      \"evidence\": \"live calls require explicit per-batch approval\",\n"
                "      \"next_action\": \"request approval only after technical gates are green\"\n"
                "    }\n"
                "  ],\n"
                "  \"next_safe_action\": \"request approval only after technical gates are green\"\n"
                "}\n");
  // The human form folds the report into one line: readiness, observability, prospect calling and
  // the next step.
  const auto human = test::runCommand(cli(), {"sales", "readiness", "--human"});
  EXPECT_EQ(human.out,
            "readiness=blocked observability_ready=true prospect_calling_allowed=false next=request approval only "
            "after technical gates are green\n");
}

TEST_F(ReadinessTest, ARingingCallBlocksTheActiveQueueWithTheCleanupSentence) {
  // A ringing call one minute old counts as active and lands in the ringing count.
  call("r-1", "ringing", "1 minute");
  const auto r = salesReadiness(cli(), Context::background()).value();
  const salesGate& active = gate(r, "active_call_queue");
  EXPECT_EQ(active.status, "blocked");
  EXPECT_TRUE(active.blocking);
  EXPECT_EQ(active.evidence, "queued=0 started=0 ringing=1 in_progress=0");
  // The first two gates are ready, so the active queue is the first blocking gate and its cleanup
  // sentence becomes the report's next step.
  EXPECT_EQ(r.next_safe_action,
            "run tradeloom calls cleanup-plan, review the rollback SQL preview, and apply local artifact cleanup only "
            "after explicit approval");
}

TEST_F(ReadinessTest, BindingUnconfirmedInTheCRMReportAloneBlocksAndExitsTwo) {
  // health, calls status, then crm status load the configuration: the third load changes.
  auto loads = std::make_shared<int>(0);
  // The shared counter records every configuration load. Expecting exactly three means one load
  // per readout and none after the CRM one.
  const CLI runner = test::unconfirmedFrom(cli(), 3, loads);
  const auto r = test::runCommand(runner, {"sales", "readiness"});
  EXPECT_EQ(*loads, 3);
  // One unconfirmed readout is enough for exit code 2, even though the first two readouts saw a
  // confirmed binding.
  EXPECT_EQ(r.code, 2);
  const json::Value j = json::parse(r.out).value();
  EXPECT_EQ(j["canonical_db_binding_confirmed"], false);
  EXPECT_EQ(j["observability_ready"], false);
  EXPECT_EQ(j["gates"][0]["status"], "blocked");
  EXPECT_EQ(j["gates"][0]["next_action"], "fix canonical Staplebox DB binding before reading sales state");
  EXPECT_EQ(j["next_safe_action"], "fix canonical Staplebox DB binding before reading sales state");
  EXPECT_EQ(j["notes"], json::Value::array({"DATABASE_NAME must be the canonical operations database \"staplebox\""}));
}

TEST_F(ReadinessTest, ActiveCountsNobodyReadNeverReadAsAnEmptyQueue) {
  // Each case breaks the calls readout a different way. callsWord is the status expected on
  // call_observability, and the active queue evidence repeats it.
  struct Case {
    std::string name;
    std::function<CLI()> runner;
    std::string table;  // hidden for the case
    std::string callsWord;
  } cases[] = {
      {"binding unconfirmed", [this] { return unconfirmedCli(); }, "", "blocked"},
      {"database unreachable", [this] { return unreachableCli(); }, "", "unknown"},
      {"events table missing", [this] { return cli(); }, "sales_call_events", "blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the last case hides a table; the first two run against the full schema.
    if (!c.table.empty()) hideTable(c.table);
    const auto r = salesReadiness(c.runner(), Context::background()).value();
    const salesGate& observed = gate(r, "call_observability");
    EXPECT_EQ(observed.status, c.callsWord);
    EXPECT_TRUE(observed.blocking);
    const salesGate& active = gate(r, "active_call_queue");
    EXPECT_EQ(active.status, "blocked");
    EXPECT_TRUE(active.blocking);
    // Counts that were never read are not shown as zeros. The evidence names the calls readout
    // status instead.
    EXPECT_EQ(active.evidence, "active call counts unavailable: calls status readiness=" + c.callsWord);
    EXPECT_EQ(active.next_action,
              "restore tradeloom calls status readout before judging the active call queue; no dialing");
    EXPECT_NE(r.next_safe_action, active.next_action);  // an earlier gate names the first step
  }
}

TEST_F(ReadinessTest, MissingLeadTableShowsTheCRMWordAndTheMigrationSentence) {
  hideTable("crm_leads");
  const auto r = salesReadiness(cli(), Context::background()).value();
  const salesGate& crm = gate(r, "crm_lead_queue");
  EXPECT_EQ(crm.status, "blocked");
  EXPECT_TRUE(crm.blocking);
  EXPECT_EQ(crm.evidence, "crm_leads=false total_leads=0");
  EXPECT_EQ(crm.next_action,
            "run make migrate-up for migrations/021_crm_leads.up.sql, then seed/import the approved lead queue");
  // Every gate before crm_lead_queue is ready here, so the migration sentence becomes the report's
  // next step.
  EXPECT_EQ(r.next_safe_action, crm.next_action);
  ASSERT_EQ(r.header.notes.size(), 1u);
  EXPECT_TRUE(r.header.notes[0].starts_with("crm_leads table is unavailable"));
}

TEST_F(ReadinessTest, AConfigurationThatCannotLoadIsAnError) {
  CLI broken = cli();
  broken.loadConfig = []() -> Result<std::shared_ptr<Config>> { return fail("env: broken"); };
  const auto r = test::runCommand(broken, {"sales", "readiness"});
  // A configuration that cannot load gives exit code 1 and no report at all, unlike the
  // unconfirmed binding, which still prints one. The loader's error text goes to stderr with a
  // trailing newline.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "env: broken\n");
}

}  // namespace
}  // namespace tl::ops
