// crm status against the private server.
#include "ops/crm/status.h"

#include "support/sales_db.h"

namespace tl::ops {
namespace {

using test::LeadRow;

class CRMStatusTest : public test::SalesDbTest {};

// With no rows the command still exits 0 and lists each of the eight known stages at zero, in
// alphabetical key order. The gate fields stay fixed: live calling is not allowed and call
// creation is disabled.
TEST_F(CRMStatusTest, EmptyTableListsEveryStageWithZero) {
  const auto r = test::runCommand(cli(), {"crm", "status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "{\n"
            "  \"command\": \"crm status\",\n"
            "  \"observability_readiness\": \"ready\",\n"
            "  \"observability_ready\": true,\n"
            "  \"canonical_db_binding_confirmed\": true,\n"
            "  \"live_calling_allowed\": false,\n"
            "  \"live_calling_gate\": \"requires explicit human approval\",\n"
            "  \"call_create_enabled\": false,\n"
            "  \"tables\": {\n"
            "    \"crm_leads\": true,\n"
            "    \"available\": true\n"
            "  },\n"
            "  \"counts_by_stage\": {\n"
            "    \"call_approved\": 0,\n"
            "    \"call_attempted\": 0,\n"
            "    \"follow_up_needed\": 0,\n"
            "    \"lost\": 0,\n"
            "    \"new_lead\": 0,\n"
            "    \"opportunity\": 0,\n"
            "    \"qualified\": 0,\n"
            "    \"won\": 0\n"
            "  },\n"
            "  \"summary\": {\n"
            "    \"total_leads\": 0\n"
            "  }\n"
            "}\n");
}

// A stage outside the known list is counted under its own name next to the known stages. It is
// neither dropped nor folded into one of them.
TEST_F(CRMStatusTest, CountsStagesOutsideTheKnownListUnderTheirOwnKey) {
  lead({.key = "a", .company = "A", .crm_stage = "won"});
  lead({.key = "b", .company = "B", .crm_stage = "won"});
  lead({.key = "c", .company = "C", .crm_stage = "paused_by_owner"});
  const auto r = crmStatus(cli(), Context::background()).value();
  EXPECT_EQ(r.counts_by_stage.at("won"), 2);
  EXPECT_EQ(r.counts_by_stage.at("paused_by_owner"), 1);
  EXPECT_EQ(r.counts_by_stage.at("new_lead"), 0);
  // Nine keys: the eight known stages plus paused_by_owner. Known stages with no rows, such as
  // new_lead, keep their zero entry.
  EXPECT_EQ(r.counts_by_stage.size(), 9u);
  // The total counts every row whatever its stage: two won plus one paused_by_owner gives 3.
  EXPECT_EQ(r.summary.total_leads, 3);
  StringWriter w;
  writeHumanCRMStatus(w, r);
  // The human form prints the readiness flags and the total only. No per-stage counts appear in
  // it.
  EXPECT_EQ(w.text, "readiness=ready ready=true canonical_db=true crm_leads=true total=3\n");
}

// A hidden crm_leads table is not a command failure. The exit code stays 0, readiness becomes
// blocked, a note names the migration to apply, the total reads 0, and counts_by_stage is absent
// from the output.
TEST_F(CRMStatusTest, MissingTableBlocksWithTheMigrationNote) {
  hideTable("crm_leads");
  const auto r = test::runCommand(cli(), {"crm", "status"});
  EXPECT_EQ(r.code, 0);
  // The expected text lists keys alphabetically, the way the parse-and-compact round trip emits
  // them. This assertion therefore checks content rather than the raw output's field order.
  EXPECT_EQ(json::compact(json::parse(r.out).value()).value(),
            R"({"call_create_enabled":false,"canonical_db_binding_confirmed":true,"command":"crm status",)"
            R"("live_calling_allowed":false,"live_calling_gate":"requires explicit human approval",)"
            R"("notes":["crm_leads table is unavailable; run make migrate-up to apply )"
            R"(migrations/021_crm_leads.up.sql, then seed/import the approved lead queue before lead readout"],)"
            R"("observability_readiness":"blocked","observability_ready":false,)"
            R"("summary":{"total_leads":0},"tables":{"available":false,"crm_leads":false}})");
}

TEST_F(CRMStatusTest, UnconfirmedBindingOpensNothingAndUnreachableDatabaseIsUnknown) {
  int opened = 0;
  CLI unconfirmed = unconfirmedCli();
  // The stub counts calls and fails if reached. With opened still 0 afterwards, the test shows
  // that an unconfirmed binding stops the command before any database open.
  unconfirmed.openDB = [&](const Context&, const Config&) -> Result<std::unique_ptr<DB>> {
    ++opened;
    return fail("must not open");
  };
  const auto r = test::runCommand(unconfirmed, {"crm", "status", "--human"});
  EXPECT_EQ(opened, 0);
  // Exit code 2 signals the unconfirmed binding. The human line is still written, with readiness
  // blocked and every flag false.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "readiness=blocked ready=false canonical_db=false crm_leads=false total=0\n");

  // A database that opens but fails its ping still yields a report, not an error. Readiness is
  // unknown rather than blocked, and the report carries exactly one note.
  const auto down = crmStatus(unreachableCli(), Context::background()).value();
  EXPECT_EQ(down.header.observability_readiness, "unknown");
  EXPECT_EQ(down.header.notes, std::vector<std::string>{"database ping failed"});
  // A database that cannot be opened at all gets a different single note from the one whose ping
  // fails, so the two causes can be told apart.
  const auto unopened = crmStatus(unopenableCli(), Context::background()).value();
  EXPECT_EQ(unopened.header.notes, std::vector<std::string>{"database connection unavailable"});
}

}  // namespace
}  // namespace tl::ops
