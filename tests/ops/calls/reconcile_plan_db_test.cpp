// calls reconcile-plan against the private PostgreSQL server, with seeded rows.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "ops/calls/reconcile_plan.h"

namespace tl::ops {
namespace {

using test::CallsDbTest;

// Four rows, three of them stale. r1 is internal_proof because its campaign contains proof in any
// case. r2 and r3 share usa_launch_stale. r4 is five minutes old and so not stale, yet it still
// forms unclassified_stale. Groups come out in name order, not row order, and a campaign keeps its
// stored case.
TEST_F(CallsDbTest, ReconcilePlanGroupsReturnedRows) {
  call("r1", "ringing", "1 hour", "NULL", "'Proof-Run'");
  // r2 has another lead id, so one group collects rows across leads.
  call("r2", "queued", "2 hours", "NULL", "'usa-launch-1'", "22222222-2222-4222-8222-222222222222");
  call("r3", "ringing", "3 hours", "NULL", "'usa-launch-2'");
  call("r4", "queued", "5 minutes", "NULL", "NULL");
  auto r = callsReconcilePlan(cli(), Context::background()).value();
  // unclassified_stale has no campaigns key because its only row has a NULL campaign.
  EXPECT_EQ(
      json::compact(toJson(r)).value(),
      R"({"command":"calls reconcile-plan","observability_readiness":"ready","observability_ready":true,)"
      R"("canonical_db_binding_confirmed":true,"live_calling_allowed":false,"call_create_enabled":false,)"
      R"("groups":[{"name":"internal_proof","count":1,"statuses":["ringing"],"campaigns":["Proof-Run"],)"
      R"("suggested_action":"read provider status and mark final internal proof outcome before another proof"},)"
      R"({"name":"unclassified_stale","count":1,"statuses":["queued"],"suggested_action":"read provider status )"
      R"(and classify before new dialing"},{"name":"usa_launch_stale","count":2,"statuses":["queued","ringing"],)"
      R"("campaigns":["usa-launch-1","usa-launch-2"],"suggested_action":"read provider status and reconcile )"
      R"(stale USA launch attempts before new batch"}],"summary":{"total_unresolved":4,"stale":3,"groups":3},)"
      R"("next_safe_action":"provider readback and final-outcome classification for stale groups; no new dialing"})");
}

}  // namespace
}  // namespace tl::ops
