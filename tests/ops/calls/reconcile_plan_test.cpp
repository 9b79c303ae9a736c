// calls reconcile-plan without a database: the bucket of an unresolved call, the list of a
// group's statuses and campaigns, and the JSON and human forms of a hand-built report. The plan
// over seeded rows runs in reconcile_plan_db_test.cpp.
#include "ops/calls/reconcile_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"

namespace tl::ops {
namespace {

using test::header;
using test::humanOf;

// Builds a row with a fixed call id, the given lead and campaign, and a status that defaults to
// queued; the decoy below shows the bucket never reads the status. Every other field keeps its
// default.
unresolvedCall rowOf(std::string lead, std::string campaign, std::string status = "queued") {
  unresolvedCall c;
  c.call_id = "call-1";
  c.lead_id = std::move(lead);
  c.campaign = std::move(campaign);
  c.status = std::move(status);
  return c;
}

// The cases fix the order of the rules. First, proof in the lead or the campaign. Then velora, in
// the lead only. Then usa-launch with a hyphen, in the campaign. Then the pilot markers: campaign
// us_outbound_pilot, or a lead containing lead-check or $lead_id. Anything else is
// unclassified_stale. So lead-proof-7 with a usa-launch campaign is internal_proof, and velora-2
// with the pilot campaign is external_customer_test_artifact.
TEST(ReconcileBucket, RulesInOrderOnTrimmedLowerCasedLeadAndCampaign) {
  constexpr const char* kProof = "read provider status and mark final internal proof outcome before another proof";
  constexpr const char* kVelora = "read provider status, document as historical test artifact, and do not redial";
  constexpr const char* kUsa = "read provider status and reconcile stale USA launch attempts before new batch";
  constexpr const char* kPilot = "read provider status and reconcile stale pilot/internal artifact";
  constexpr const char* kOther = "read provider status and classify before new dialing";
  struct Case {
    std::string lead, campaign, wantName, wantAction;
  } cases[] = {
      {"lead-1", "PROOF", "internal_proof", kProof},
      {"lead-1", "  Internal-Proof-Run ", "internal_proof", kProof},
      {"lead-proof-7", "usa-launch-1", "internal_proof", kProof},
      {"velora-01", "proof", "internal_proof", kProof},
      {"velora-01", "usa-launch", "external_customer_test_artifact", kVelora},
      {"  VELORA ", "", "external_customer_test_artifact", kVelora},
      {"velora-2", "us_outbound_pilot", "external_customer_test_artifact", kVelora},
      {"lead-1", "velora", "unclassified_stale", kOther},
      {"lead-1", "usa-launch", "usa_launch_stale", kUsa},
      {"lead-1", " 2025-USA-Launch-b ", "usa_launch_stale", kUsa},
      {"lead-check-3", "usa-launch", "usa_launch_stale", kUsa},
      {"lead-1", "usa_launch", "unclassified_stale", kOther},
      {"lead-1", "us_outbound_pilot", "internal_pilot_artifact", kPilot},
      {"Lead-Check-9", "", "internal_pilot_artifact", kPilot},
      {"$lead_id", "", "internal_pilot_artifact", kPilot},
      {"{{$LEAD_ID}}", "spring", "internal_pilot_artifact", kPilot},
      {"lead_id", "", "unclassified_stale", kOther},
      {"", "", "unclassified_stale", kOther},
  };
  for (const auto& c : cases) {
    // Each failure names the case's inputs; the loop gives no other clue which row failed.
    SCOPED_TRACE("lead=\"" + c.lead + "\" campaign=\"" + c.campaign + "\"");
    const Bucket b = reconcileBucket(rowOf(c.lead, c.campaign));
    EXPECT_EQ(b.name, c.wantName);
    EXPECT_EQ(b.action, c.wantAction);
  }

  // Only the lead id and the campaign are consulted.
  unresolvedCall decoy = rowOf("lead-1", "spring");
  // Every other field holds words that would trigger a rule if it were read, and the row must
  // still fall through to unclassified_stale.
  decoy.call_id = "proof-velora";
  decoy.provider_call_id = "usa-launch";
  decoy.status = "proof";
  decoy.phone_e164_masked = "lead-check";
  decoy.suggested_action = "$lead_id";
  EXPECT_EQ(reconcileBucket(decoy).name, "unclassified_stale");
}

// The text is trimmed and dropped when nothing is left. Otherwise it is appended unless the list
// already holds it exactly. The comparison is case-sensitive and uses entries as they stand, so an
// untrimmed " queued" already in the list does not stop "queued".
TEST(AppendUnique, TrimsAndSkipsEmptyAndExactDuplicates) {
  using List = std::vector<std::string>;
  struct Case {
    List list;
    std::string text;
    List want;
  } cases[] = {
      {{}, " queued ", {"queued"}},
      {{"queued"}, "queued\t", {"queued"}},
      {{"queued"}, "Queued", {"queued", "Queued"}},
      {{"ringing"}, "queued", {"ringing", "queued"}},  // appended, not sorted
      {{"queued"}, "   ", {"queued"}},
      {{"queued"}, "", {"queued"}},
      {{" queued"}, "queued", {" queued", "queued"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(appendUnique(c.list, c.text), c.want);
  }
}

// With its groups unset, the report writes groups as null, not an empty list. A header built not
// ready reads as blocked, with the binding unconfirmed, and its notes come last.
TEST(ReconcilePlanForms, GroupsNullWhenUnsetAndKeysInOrder) {
  constexpr const char* kNext = "provider readback and final-outcome classification for stale groups; no new dialing";
  CallsReconcilePlanReport r;
  r.header = header("calls reconcile-plan", false, {"DATABASE_NAME must be set"});
  r.next_safe_action = "restore call observability before reconciliation";
  EXPECT_EQ(json::compact(toJson(r)).value(),
            R"({"command":"calls reconcile-plan","observability_readiness":"blocked","observability_ready":false,)"
            R"("canonical_db_binding_confirmed":false,"live_calling_allowed":false,"call_create_enabled":false,)"
            R"("groups":null,"summary":{"total_unresolved":0,"stale":0,"groups":0},)"
            R"("next_safe_action":"restore call observability before reconciliation",)"
            R"("notes":["DATABASE_NAME must be set"]})");

  // A ready header without notes drops the notes key. The summary is written as set, not
  // recomputed from the groups: 40 unresolved stands beside groups counting 3 and 1. A group with
  // no campaigns omits the key.
  r.header = header("calls reconcile-plan", true);
  r.groups = std::vector<callReconcileGroup>{
      {"internal_proof", 3, {"queued", "ringing"}, {"proof-a"}, "act 1"},
      {"unclassified_stale", 1, {"started"}, {}, "act 2"},
  };
  r.summary = {40, 30, 2};
  r.next_safe_action = kNext;
  EXPECT_EQ(json::compact(toJson(r)).value(),
            R"({"command":"calls reconcile-plan","observability_readiness":"ready","observability_ready":true,)"
            R"("canonical_db_binding_confirmed":true,"live_calling_allowed":false,"call_create_enabled":false,)"
            R"("groups":[{"name":"internal_proof","count":3,"statuses":["queued","ringing"],"campaigns":["proof-a"],)"
            R"("suggested_action":"act 1"},{"name":"unclassified_stale","count":1,"statuses":["started"],)"
            R"("suggested_action":"act 2"}],"summary":{"total_unresolved":40,"stale":30,"groups":2},)"
            R"("next_safe_action":")" +
                std::string(kNext) + R"("})");
  // The human form is one line of readiness and summary; the groups themselves are not printed.
  EXPECT_EQ(humanOf(r, writeHumanCallsReconcilePlan),
            "readiness=ready ready=true unresolved=40 stale=30 groups=2 next=" + std::string(kNext) + "\n");
}

}  // namespace
}  // namespace tl::ops
