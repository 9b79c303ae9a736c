// Every human form with text from outside (database rows, settings, file names, provider
// answers) set to values that carry terminal controls and line breaks: each stays one line
// per record, with no control character left raw.
#include <gtest/gtest.h>

#include <functional>

#include "ops/calls/cleanup_plan.h"
#include "ops/calls/detail.h"
#include "ops/calls/status.h"
#include "ops/crm/queue.h"
#include "ops/dashboards/dashboard.h"
#include "ops/health.h"
#include "ops/dashboards/briefing.h"
#include "ops/playbook/followups.h"
#include "ops/playbook/handoff.h"
#include "ops/playbook/packet.h"
#include "ops/playbook/scripts.h"
#include "ops/release/release_risk.h"

namespace tl::ops {
namespace {

// ESC and an SGR sequence, BEL, a carriage return and a line feed that would start a forged line.
const std::string kHostile = "x\x1b[31m\a\r\nFORGED=1";

// Puts text carrying an escape sequence, a bell, a carriage return and a line feed into
// outside-sourced fields of each report, then renders the report through its human writer. The
// human helper runs one writer into a StringWriter and returns the collected text. Each case must
// then show exactly its expected number of line feeds and no other byte below 0x20 or equal to
// 0x7F. No line may start with the forged field, and the value must appear written out as
// backslash escapes.
template <class R>
std::string human(void (*writer)(Writer&, const R&), const R& report) {
  StringWriter w;
  writer(w, report);
  return w.text;
}

// Builds a minimal script item with only an order and a lead key, enough for the writers that list
// scripts.
salesScriptItem script(std::string key) {
  salesScriptItem s;
  s.order = 1;
  s.lead_key = std::move(key);
  return s;
}

TEST(HumanForms, OutsideTextIsWrittenEscaped) {
  struct Case {
    std::string name;
    std::function<std::string()> write;
    // Expected count of line feeds in the output, one per printed line; a raw line feed from the
    // hostile text would raise it.
    size_t lines;
  } cases[] = {
      {"health: the redacted database URL",
       [] {
         HealthReport r;
         // The hostile text sits inside the URL's host, so escaping has to reach text inside a
         // composed value, not only whole fields.
         r.config.database_url_redacted = "postgres://u:<redacted>@" + kHostile + "/staplebox?sslmode=disable";
         return human(writeHumanHealth, r);
       },
       1},
      {"calls get: the call id",
       [] {
         CallGetReport r;
         r.call_id = kHostile;
         return human(writeHumanCallGet, r);
       },
       1},
      {"calls status: a status key",
       [] {
         CallsStatusReport r;
         // Here the hostile text is a map key rather than a value.
         r.counts_by_status = {{kHostile, 1}, {"queued", 2}};
         return human(writeHumanCallsStatus, r);
       },
       1},
      {"calls cleanup-plan: status keys and candidate fields",
       [] {
         CallsCleanupPlanReport r;
         r.summary.candidate_status_counts = {{kHostile, 1}};
         // The first five fields all carry the hostile text; the last two are plain.
         r.items = std::vector<cleanupPlanItem>{
             {kHostile, kHostile, kHostile, kHostile, kHostile, "readback_unavailable", "row-1"}};
         return human(writeHumanCallsCleanupPlan, r);
       },
       3},
      {"crm queue: key, stage, approval state and phone",
       [] {
         CRMQueueReport r;
         crmQueueItem it;
         it.lead_key = it.company_name = it.crm_stage = it.approval_state = it.phone_e164_masked = it.next_action =
             kHostile;
         r.items = {it};
         return human(writeHumanCRMQueue, r);
       },
       2},
      {"sales dashboard: lead key and phone",
       [] {
         SalesDashboardReport r;
         salesDashboardLead l;
         l.lead_key = l.phone_e164_masked = l.company_name = l.metro = l.next_action = kHostile;
         r.leads = {l};
         return human(writeHumanSalesDashboard, r);
       },
       2},
      {"sales briefing: lead key and phone",
       [] {
         SalesBriefingReport r;
         salesBriefingLead l;
         l.lead_key = l.phone_e164_masked = l.company_name = l.metro = l.next_action = kHostile;
         r.leads = {l};
         return human(writeHumanSalesBriefing, r);
       },
       3},
      {"sales followups: lead key",
       [] {
         SalesFollowupsReport r;
         salesFollowupItem f;
         f.lead_key = f.company_name = kHostile;
         r.items = {f};
         return human(writeHumanSalesFollowups, r);
       },
       2},
      {"sales handoff: lead keys of leads and follow-ups",
       [] {
         SalesHandoffReport r;
         r.leads = {script(kHostile)};
         salesFollowupItem f;
         f.lead_key = kHostile;
         r.followups = {f};
         return human(writeHumanSalesHandoff, r);
       },
       3},
      {"sales packet: lead key",
       [] {
         SalesPacketReport r;
         salesPacketItem it;
         it.lead_key = it.company_name = it.metro = it.fit_reason = kHostile;
         r.items = {it};
         return human(writeHumanSalesPacket, r);
       },
       2},
      {"sales scripts: lead key, also inside the objection keys",
       [] {
         SalesScriptsReport r;
         salesScriptItem s = script(kHostile);
         s.objection_handlers = {{"too busy", "understood", "send the page"}};
         r.items = {s};
         return human(writeHumanSalesScripts, r);
       },
       3},
      {"release risk: recommendation and working-tree file names",
       [] {
         ReleaseRiskReport r;
         r.push_recommendation = kHostile;
         // This path carries a bare line feed with no other control byte.
         r.working_tree_paths = {"path\nFORGED=1", kHostile};
         r.frontend_publish_trigger_paths = {kHostile};
         return human(writeHumanReleaseRisk, r);
       },
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = c.write();
    size_t lines = 0;
    // Line feeds are only counted, since the writers emit them between records. Every other byte
    // must be at least 0x20 and not 0x7F.
    for (const char ch : out) {
      const auto b = static_cast<unsigned char>(ch);
      if (b == '\n') {
        ++lines;
      } else {
        EXPECT_FALSE(b < 0x20 || b == 0x7F) << "raw control byte " << static_cast<int>(b) << " in:\n" << out;
      }
    }
    EXPECT_EQ(lines, c.lines) << out;
    // No line feed from the value may reach the output raw and start a line with the forged field.
    EXPECT_EQ(out.find("\nFORGED"), std::string::npos) << out;
    // The value must still be present, with each control byte rewritten as a backslash escape, so
    // the escaping keeps the text rather than dropping it.
    EXPECT_NE(out.find("x\\x1b[31m\\a\\r\\nFORGED=1"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace tl::ops
