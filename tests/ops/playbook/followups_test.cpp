// sales followups against the private server.
#include "ops/playbook/followups.h"

#include "support/sales_db.h"

namespace tl::ops {
namespace {

// Runs the sales followups command on seeded leads and checks the prepared follow-up copy for each
// one. The first test reads the printed JSON to pin the field order, one whole item, the copy for
// each offer and the usage rules. It then checks the human form's summary line and a record line.
// The second test uses the returned report to show two things. An unready packet still gets copy
// but changes the next step, and an unopenable database leaves no items.
class FollowupsTest : public test::SalesDbTest {};

TEST_F(FollowupsTest, EachOfferWritesItsCopyWithTheLandingUrlOnce) {
  // t-1 takes the default offer, while m-1 sets an agency business line and its own offer, so the
  // copy for both offers shows.
  lead({.key = "t-1", .company = "Harbor"});
  lead({.key = "m-1", .company = "Copper", .business_line = "agency", .offer = "AI audit"});
  const auto r = test::runCommand(cli(), {"sales", "followups"});
  EXPECT_EQ(r.code, 0);
  const auto j = nlohmann::ordered_json::parse(r.out);
  std::string keys;
  // ordered_json keeps the printed key order, so joining the keys checks the declared field order.
  for (const auto& [k, v] : j.items()) keys += k + ",";
  EXPECT_EQ(keys,
            "command,observability_readiness,observability_ready,canonical_db_binding_confirmed,live_calling_allowed,"
            "prospect_calling_allowed,live_calling_gate,call_create_enabled,send_enabled,packet_ready,"
            "ready_for_approval,items,usage_rules,next_safe_action,");
  // The whole first item is compared as one dump. Its landing URL appears in landing_url and once
  // more inside the message.
  EXPECT_EQ(j["items"][0].dump(),
            R"({"order":1,"lead_key":"m-1","company_name":"Copper","business_line":"agency","offer":"AI audit",)"
            R"("ready_for_approval":true,)"
            R"("landing_url":"https://tradeloom.example/mistveil-ai-automation-audit#called-by-tessa",)"
            R"("trigger_outcome":"requested_link_or_voicemail_or_positive_interest","crm_outcome":"follow_up_needed",)"
            R"("owner_ask":"Could you send this to the person who owns launch operations, conversion quality, or )"
            R"(client delivery systems?","next_step":"Log the call outcome first, then send this copy only if the )"
            R"(recipient requested details or there was a valid voicemail/positive-interest trigger.",)"
            R"("subject":"Mistveil AI automation audit","message":"Hi, Tessa from Mistveil here. Sharing the AI )"
            R"(automation audit page I mentioned: )"
            R"(https://tradeloom.example/mistveil-ai-automation-audit#called-by-tessa. The useful next step is to )"
            R"(validate one paid-engagement path through the short audit form. If launch ops, conversion quality, or )"
            R"(client delivery systems sit with someone else, please forward this to them.",)"
            R"("usage_rule":"Mistveil: Use after requested-link, voicemail follow-up, callback-requested, or )"
            R"(positive-interest outcome only."})");
  // The second item, on the default offer, gets its own subject, message, owner ask and usage
  // rule.
  EXPECT_EQ(j["items"][1]["message"],
            "Hi, Tessa from Tradeloom here. Sharing the API key trial page I mentioned: "
            "https://tradeloom.example/tradeloom-api-key-trial#called-by-tessa. The useful next step is to validate "
            "one real order-flow problem through the short trial request. If ecommerce operations, order integration, "
            "or automation handoff sit with someone else, please forward this to them.");
  EXPECT_EQ(j["items"][1]["subject"], "Tradeloom API key trial");
  EXPECT_EQ(j["items"][1]["owner_ask"],
            "Could you send this to the person who owns ecommerce operations, order integration, or automation "
            "handoff?");
  EXPECT_EQ(j["items"][1]["usage_rule"],
            "Tradeloom: Use after requested-link, voicemail follow-up, callback-requested, or positive-interest "
            "outcome only.");
  EXPECT_EQ(j["usage_rules"].dump(),
            R"(["Prepared copy only; do not send automatically.","Use only after positive interest, requested link, )"
            R"(voicemail follow-up, or explicit human approval.","Do not use for opt-out, DNC, no-sales, )"
            R"(wrong-number, or explicit refusal outcomes."])");
  // Two clean leads: ready though short of five, so the default sentence stays.
  EXPECT_EQ(j["next_safe_action"],
            "keep follow-up copy ready; do not send or dial until the sales gate is explicitly approved");
  // Copy is only prepared: sending stays off even with every lead ready.
  EXPECT_EQ(j["send_enabled"], false);

  const auto human = test::runCommand(cli(), {"sales", "followups", "--human"});
  // Takes the text up to and including the first line feed. With none, find gives npos, and npos
  // plus one wraps to zero, leaving an empty string that fails the check.
  const std::string first = human.out.substr(0, human.out.find('\n') + 1);
  EXPECT_EQ(first,
            "readiness=blocked packet_ready=true ready=2 live_calling_allowed=false send_enabled=false next=keep "
            "follow-up copy ready; do not send or dial until the sales gate is explicitly approved\n");
  // Each record starts on a new line, with company, subject and owner ask quoted.
  EXPECT_NE(
      human.out.find("\nlead=t-1 company=\"Harbor\" trigger=requested_link_or_voicemail_or_positive_interest "
                     "crm_outcome=follow_up_needed subject=\"Tradeloom API key trial\" "
                     "landing_url=https://tradeloom.example/tradeloom-api-key-trial#called-by-tessa owner_ask=\""),
      std::string::npos)
      << human.out;
}

TEST_F(FollowupsTest, APacketThatIsNotReadyStillGetsCopyButAsksForRepair) {
  // With the phone given as 3105550100, this lead is not ready for approval, and so neither is the
  // packet.
  lead({.key = "t-1", .company = "Harbor", .phone = "3105550100"});
  const auto r = salesFollowups(cli(), Context::background()).value();
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_FALSE(r.items[0].ready_for_approval);
  EXPECT_FALSE(r.packet_ready);
  // Copy is still produced for the unready lead; only the next step turns to repairing the packet.
  EXPECT_EQ(r.next_safe_action, "fix the sales packet before using follow-up copy");

  // A database that cannot be opened yields no items, the same repair sentence and a final note
  // about the connection.
  const auto unreadable = salesFollowups(unopenableCli(), Context::background()).value();
  EXPECT_TRUE(unreadable.items.empty());
  EXPECT_EQ(unreadable.next_safe_action, "fix the sales packet before using follow-up copy");
  EXPECT_EQ(unreadable.header.notes.back(), "database connection unavailable");
}

}  // namespace
}  // namespace tl::ops
