// sales acceleration-plan against the private server.
#include "ops/dashboards/acceleration.h"

#include "support/clock.h"
#include "support/sales_db.h"

namespace tl::ops {
namespace {

// Empty subclass so the test can use TEST_F with the sales-database fixture.
class AccelerationTest : public test::SalesDbTest {};

TEST_F(AccelerationTest, CopiesTheDashboardsPlanAndEndsItsNotesWithTheFixedNote) {
  // The clock is fixed so that the call window is closed and its next start is predictable. That
  // next start is what pre_call_gate_5 prints below.
  fixTime(test::utc(2026, 7, 18, 19, 0));  // a Saturday
  // One queued call row is seeded. The human line below reports it as the single cleanup
  // candidate, and that candidate adds the cleanup gate and the cleanup owner action to the plan.
  call("mock-1", "queued", "2 hours", R"('{"id":"mock-1"}')");
  const auto r = test::runCommand(cli(), {"sales", "acceleration-plan"});
  EXPECT_EQ(r.code, 0);
  // ordered_json keeps the keys in output order, so the concatenated key string checks both which
  // keys appear and their sequence.
  const auto j = nlohmann::ordered_json::parse(r.out);
  std::string keys;
  for (const auto& [k, v] : j.items()) keys += k + ",";
  EXPECT_EQ(keys,
            "command,go_no_go,technical_go,packet_ready,ready_for_approval,cleanup_candidates,"
            "canonical_db_binding_confirmed,live_calling_allowed,prospect_calling_allowed,call_create_enabled,"
            "call_window,acceleration_plan,next_safe_action,notes,");
  // The plan is not rebuilt separately: under the same fixed clock and data, the command's
  // acceleration_plan must equal the dashboard's plan serialized through toJson.
  const auto dashboard = salesDashboard(cli(), Context::background()).value();
  EXPECT_EQ(json::Value::parse(r.out)["acceleration_plan"],
            json::Value::parse(toJson(dashboard.acceleration_plan).dump()));
  // Whatever notes come before it, the fixed read-only note is always the last one.
  EXPECT_EQ(j["notes"].back(),
            "read-only acceleration plan; no calls, provider writes, DB cleanup, push, deploy, or Ads mutation");
  // The reason names business days because the fixed clock falls on a weekend, not merely outside
  // business hours.
  EXPECT_EQ(j["call_window"]["reason"], "outside_california_business_days");

  // The human form is one header line followed by numbered work_now, pre_call_gate, owner_action
  // and do_not lines, in that order. With no_go, no ready leads and one cleanup candidate, each
  // list takes its longest form seen in these tests: five work items, five gates and two owner
  // actions.
  const auto human = test::runCommand(cli(), {"sales", "acceleration-plan", "--human"});
  EXPECT_EQ(human.out,
            "sales_acceleration go_no_go=no_go technical_go=false packet_ready=false ready=0 cleanup_candidates=1 "
            "window=closed window_open=false live_calling_allowed=false call_create_enabled=false next=review and "
            "approve the exact local cleanup text before rechecking sales go-no-go; no dialing\n"
            "work_now_1=\"keep the approved California packet fixed and rehearse per-lead objections/disqualifiers\"\n"
            "work_now_2=\"tighten called-by-tessa landing and follow-up handoff surfaces while dialing is gated\"\n"
            "work_now_3=\"prepare CRM outcome logging so the first approved call can be classified immediately\"\n"
            "work_now_4=\"repair lead quality until five approved US leads are ready\"\n"
            "work_now_5=\"improve observability and cleanup evidence instead of attempting calls\"\n"
            "pre_call_gate_1=\"local stale-call cleanup must be explicitly approved and applied before readiness "
            "recheck\"\n"
            "pre_call_gate_2=\"technical_go must be true\"\n"
            "pre_call_gate_3=\"call_create_enabled must stay false until exact human approval is present\"\n"
            "pre_call_gate_4=\"exact future_batch_approval_text must be provided before any call creation\"\n"
            "pre_call_gate_5=\"California call window must be open: next 2026-07-20T09:00:00-07:00 to "
            "2026-07-20T16:30:00-07:00\"\n"
            "owner_action_1=\"review the dashboard blockers before approving any sales action\"\n"
            "owner_action_2=\"approve the exact cleanup_approval_text only if local stale-call cleanup is intended\"\n"
            "do_not_1=\"do not create calls from this dashboard\"\n"
            "do_not_2=\"do not retry or expand the California packet\"\n"
            "do_not_3=\"do not push, deploy, mutate Ads, or write cleanup rows as part of this read-only view\"\n");
}

}  // namespace
}  // namespace tl::ops
