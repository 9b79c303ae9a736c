// calls status against the private PostgreSQL server, with seeded rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "ops/calls/cleanup_plan.h"
#include "ops/calls/stale_evidence.h"
#include "ops/calls/status.h"
#include "support/pg.h"

namespace tl::ops {
namespace {

using test::CallsDbTest;
using test::ownerExec;

TEST_F(CallsDbTest, StatusCountsEveryStatusAndAsksForCleanupWhenActive) {
  auto empty = callsStatus(cli(), Context::background()).value();
  // With no rows, counts_by_status still lists the seven known statuses at zero in alphabetical
  // order, and next_safe_action sits inside the summary.
  EXPECT_EQ(
      json::compact(toJson(empty)).value(),
      R"({"command":"calls status","observability_readiness":"ready","observability_ready":true,)"
      R"("canonical_db_binding_confirmed":true,"live_calling_allowed":false,)"
      R"("live_calling_gate":"requires explicit human approval","call_create_enabled":false,)"
      R"("tables":{"sales_calls":true,"sales_call_events":true,"available":true},)"
      R"("counts_by_status":{"cancelled":0,"completed":0,"failed":0,"in_progress":0,"queued":0,"ringing":0,)"
      R"("started":0},"summary":{"total_calls":0,"total_events":0,"active_call_count":0,"cleanup_required":false,)"
      R"("next_safe_action":"keep no-dial mode until sales go-no-go and explicit human approval allow a call"}})");

  call("c1", "ringing", "1 minute");
  // voicemail_pending is not one of the seven known statuses, yet it gets its own count and
  // appears in the human form in sorted order.
  call("c2", "voicemail_pending", "1 minute");
  call("c3", "completed", "1 day");
  events("c3", 2);
  auto r = callsStatus(cli(), Context::background()).value();
  EXPECT_EQ(r.summary.total_calls, 3);
  EXPECT_EQ(r.summary.total_events, 2);
  // Only the ringing row counts as active: neither completed nor voicemail_pending does.
  EXPECT_EQ(r.summary.active_call_count, 1);
  // A single active call is enough to require cleanup and to switch the next action to the cleanup
  // plan.
  EXPECT_TRUE(r.summary.cleanup_required);
  EXPECT_EQ(r.counts_by_status.at("voicemail_pending"), 1);
  StringWriter w;
  writeHumanCallsStatus(w, r);
  EXPECT_EQ(w.text,
            "readiness=ready ready=true canonical_db=true tables=true active_calls=1 cleanup_required=true "
            "calls=[cancelled=0,completed=1,failed=0,in_progress=0,queued=0,ringing=1,started=0,voicemail_pending=1] "
            "events=2 next=\"run tradeloom calls cleanup-plan and apply only the exact approved local cleanup before "
            "any new readiness check; no dialing\"\n");
}

TEST_F(CallsDbTest, MissingEventsTableBlocksTheWholeChain) {
  call("c1", "queued", "2 hours");
  // Hiding the events table makes tables.available false and the readiness blocked.
  ownerExec("ALTER TABLE sales_call_events RENAME TO sales_call_events_hidden");
  auto status = callsStatus(cli(), Context::background()).value();
  // The blocked report reads zero calls even though one row exists, leaves out counts_by_status
  // and the summary's next action, and adds a note instead.
  EXPECT_EQ(json::compact(toJson(status)).value(),
            R"({"command":"calls status","observability_readiness":"blocked","observability_ready":false,)"
            R"("canonical_db_binding_confirmed":true,"live_calling_allowed":false,)"
            R"("live_calling_gate":"requires explicit human approval","call_create_enabled":false,)"
            R"("tables":{"sales_calls":true,"sales_call_events":false,"available":false},)"
            R"("summary":{"total_calls":0,"total_events":0,"active_call_count":0,"cleanup_required":false},)"
            R"("notes":["one or more sales tables are unavailable"]})");
  auto plan = callsCleanupPlan(cli(), Context::background()).value();
  EXPECT_EQ(plan.header.observability_readiness, "blocked");
  EXPECT_EQ(plan.header.notes, std::vector<std::string>{"one or more sales tables are unavailable"});
  // The cleanup plan leaves its items unset rather than empty when the tables are unavailable.
  EXPECT_FALSE(plan.items.has_value());
  auto stale = callsStaleEvidence(cli(), Context::background()).value();
  // Stale evidence does not list rows either and points to restoring observability first.
  EXPECT_EQ(stale.next_safe_action, "restore call observability before stale evidence readout");
}

}  // namespace
}  // namespace tl::ops
