// sales go-no-go and the batch approval sentence.
#include "ops/playbook/go_no_go.h"

#include "support/sales_db.h"

namespace tl::ops {
namespace {

using test::LeadRow;

// Runs sales go-no-go on seeded leads and calls and checks its decision, blockers, next step and
// approval sentences. The expected results require a ready packet with at least five ready leads
// and no active call before technical_go is true. Even then the decision still asks for human
// approval. The batch sentence follows the packet alone. A stale call whose payload id is not a
// UUID adds a cleanup approval sentence, which then takes over the next step. The last test drives
// salesBatchApprovalText directly with hand-built packets.
class GoNoGoTest : public test::SalesDbTest {};

// Six leads are ready, yet the sentence names only the first five in packet order.
constexpr const char* kSixNames =
    "Approved: place one controlled outbound batch of 5 US-only calls, in this order: Lead 01, Lead 02, Lead 03, "
    "Lead 04, Lead 05. Use only the public E.164 numbers returned by tradeloom sales packet, one attempt per lead, no "
    "retries, stop immediately on opt-out/DNC/no-sales, and do not expand beyond this packet.";

TEST_F(GoNoGoTest, SixCleanLeadsAndGreenGatesGiveTechnicalGoWithTheFirstFive) {
  cleanLeads("Lead", 6);
  const auto r = test::runCommand(cli(), {"sales", "go-no-go"});
  EXPECT_EQ(r.code, 0);
  const json::Value j = json::parse(r.out).value();
  EXPECT_EQ(j["go_no_go"], "technical_go_human_approval_required");
  EXPECT_EQ(j["technical_go"], true);
  // ready_for_approval counts all six, and missing_for_five_batch stays 0 once five are ready.
  EXPECT_EQ(j["ready_for_approval"], 6);
  EXPECT_EQ(j["missing_for_five_batch"], 0);
  EXPECT_EQ(j["next_safe_action"],
            "request explicit human approval for the exact tradeloom sales packet before any call create");
  EXPECT_EQ(j["future_batch_approval_text"], kSixNames);
  // With no cleanup candidates, the cleanup sentence is left out of the JSON rather than written
  // empty.
  EXPECT_FALSE(j.contains("cleanup_approval_text"));
  // The keys in their declared order.
  std::string keys;
  const auto ordered = nlohmann::ordered_json::parse(r.out);
  for (const auto& [k, v] : ordered.items()) keys += k + ",";
  EXPECT_EQ(keys,
            "command,go_no_go,observability_readiness,observability_ready,canonical_db_binding_confirmed,"
            "live_calling_allowed,prospect_calling_allowed,live_calling_gate,call_create_enabled,technical_go,"
            "packet_ready,target_batch_size,ready_for_approval,missing_for_five_batch,cleanup_candidates,"
            "future_batch_approval_text,blockers,next_safe_action,");
  const auto human = test::runCommand(cli(), {"sales", "go-no-go", "--human"});
  // The human form adds a second line, quoting the batch sentence, after the summary line.
  EXPECT_EQ(human.out,
            "go_no_go=technical_go_human_approval_required technical_go=true packet_ready=true ready=6 "
            "cleanup_candidates=0 live_calling_allowed=false next=request explicit human approval for the exact "
            "tradeloom sales packet before any call create\n"
            "future_batch_approval=\"" +
                std::string(kSixNames) + "\"\n");
}

TEST_F(GoNoGoTest, ShortOrFlawedPacketsAreNoGoWithoutABatchSentence) {
  struct Case {
    std::string name;
    int clean;
    int flawed;
    // packetReady and missing are what the packet is expected to report; both cases must still
    // come out no_go.
    bool packetReady;
    int missing;
  } cases[] = {
      {"four clean leads", 4, 0, true, 1},
      {"five clean and two flawed leads", 5, 2, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leads are cleared before each case so rows from one case do not carry into the next.
    test::ownerExec("TRUNCATE crm_leads");
    cleanLeads("Lead", c.clean);
    // A metro of only spaces makes a lead flawed. Two such leads make the packet not ready even
    // alongside five clean ones.
    for (int i = 0; i < c.flawed; ++i) lead({.key = "flawed-" + std::to_string(i), .company = "Flawed", .metro = "  "});
    const auto r = salesGoNoGo(cli(), Context::background()).value();
    EXPECT_EQ(r.decision.go_no_go, "no_go");
    EXPECT_FALSE(r.decision.technical_go);
    EXPECT_EQ(r.decision.packet_ready, c.packetReady);
    EXPECT_EQ(r.missing_for_five_batch, c.missing);
    EXPECT_EQ(r.decision.future_batch_approval_text, "");
    // An empty batch sentence is left out of the JSON.
    EXPECT_FALSE(json::compact(toJson(r)).value().contains("future_batch_approval_text"));
    EXPECT_EQ(r.next_safe_action, "request approval only after technical gates are green");
  }
}

TEST_F(GoNoGoTest, AStaleNonUuidRowAsksForTheCleanupApprovalFirst) {
  cleanLeads("Lead", 5);
  // A queued call two hours old whose payload id is not a UUID counts as one stale local artifact.
  call("mock-1", "queued", "2 hours", R"('{"id":"mock-1"}')");
  const auto r = salesGoNoGo(cli(), Context::background()).value();
  EXPECT_EQ(r.decision.go_no_go, "no_go");
  EXPECT_EQ(r.decision.cleanup_candidates, 1);
  EXPECT_EQ(r.next_safe_action,
            "review and approve the exact local cleanup text before rechecking sales go-no-go; no dialing");
  EXPECT_TRUE(r.decision.cleanup_approval_text.starts_with("Approve local DB cleanup set cleanup_set_id=cleanup-"))
      << r.decision.cleanup_approval_text;
  EXPECT_NE(r.decision.cleanup_approval_text.find(" of 1 stale call artifacts only"), std::string::npos);
  // The batch sentence follows the packet alone: it stands ready for later although the active
  // row blocks a technical go now.
  EXPECT_FALSE(r.decision.technical_go);
  EXPECT_TRUE(r.decision.future_batch_approval_text.starts_with("Approved: place one controlled outbound batch of 5"));
  StringWriter w;
  writeHumanSalesGoNoGo(w, r);
  // The human form gives the cleanup sentence a line of its own.
  EXPECT_NE(w.text.find("\ncleanup_approval=\"Approve local DB cleanup set"), std::string::npos) << w.text;
}

TEST_F(GoNoGoTest, ActiveCallsWithProviderUuidsFallBackToTheBlockersAction) {
  cleanLeads("Lead", 5);
  // An in-progress call with a UUID-shaped provider id is not a cleanup candidate, so the next
  // step falls back to the cleanup-plan sentence.
  call("c-1", "in_progress", "2 hours", R"('{"id":"aaaaaaaa-0000-4000-8000-00000000000a"}')");
  const auto r = salesGoNoGo(cli(), Context::background()).value();
  EXPECT_EQ(r.decision.go_no_go, "no_go");
  EXPECT_EQ(r.decision.cleanup_candidates, 0);
  EXPECT_EQ(r.next_safe_action,
            "run tradeloom calls cleanup-plan, review the rollback SQL preview, and apply local artifact cleanup only "
            "after explicit approval");
  EXPECT_FALSE(json::compact(toJson(r)).value().contains("cleanup_approval_text"));
  // Two blockers, the last being the human approval gate.
  ASSERT_EQ(r.blockers.size(), 2u);
  EXPECT_EQ(r.blockers[1].name, "human_approval");
}

TEST(BatchApprovalText, NeedsAReadyPacketWithEnoughReadyItemsInOrder) {
  // Builds a packet of ready plus flawed items named Co 1 onward. The summary counts come from the
  // ready argument alone, not from the items.
  auto packet = [](int ready, int flawed, bool packetReady) {
    SalesPacketReport p;
    p.packet_ready = packetReady;
    for (int i = 0; i < ready + flawed; ++i) {
      salesPacketItem item;
      item.company_name = "Co " + std::to_string(i + 1);
      // Item i is ready when i is odd or at least twice flawed. For ready 5 and flawed 2, items 0
      // and 2 are not ready and items 1, 3, 4, 5 and 6 are, giving Co 2, Co 4, Co 5, Co 6 and Co
      // 7.
      item.ready_for_approval = i % 2 == 1 || i >= 2 * flawed;  // flawed ones first, interleaved
      p.items.push_back(item);
    }
    p.summary.ready_for_approval = ready;
    p.summary.missing_for_five_batch = ready < 5 ? 5 - ready : 0;
    return p;
  };
  // Four ready items fall short of five, so there is no sentence.
  EXPECT_EQ(salesBatchApprovalText(packet(4, 0, true)), "");
  // A packet marked not ready gives no sentence even with seven ready items.
  EXPECT_EQ(salesBatchApprovalText(packet(7, 0, false)), "");
  const std::string seven = salesBatchApprovalText(packet(7, 0, true));
  // With seven ready items, only the first five are named.
  EXPECT_NE(seven.find("in this order: Co 1, Co 2, Co 3, Co 4, Co 5. Use only"), std::string::npos) << seven;
  // Items that are not ready are skipped; the first five ready names in packet order are taken.
  const std::string mixed = salesBatchApprovalText(packet(5, 2, true));
  EXPECT_NE(mixed.find("in this order: Co 2, Co 4, Co 5, Co 6, Co 7. Use only"), std::string::npos) << mixed;
  // A summary that claims more ready items than the list holds yields no sentence.
  SalesPacketReport claims = packet(3, 0, true);
  // The packet holds three items, all ready, but the summary is raised to claim five.
  claims.summary.ready_for_approval = 5;
  claims.summary.missing_for_five_batch = 0;
  EXPECT_EQ(salesBatchApprovalText(claims), "");
}

}  // namespace
}  // namespace tl::ops
