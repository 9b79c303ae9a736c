// crm queue against the private server.
#include "ops/crm/queue.h"

#include "ops/playbook/packet.h"
#include "support/sales_db.h"

namespace tl::ops {
namespace {

using test::LeadRow;

class CRMQueueTest : public test::SalesDbTest {};

TEST_F(CRMQueueTest, ReadyLeadsFirstThenByCompanyAtMostTwentyFive) {
  // 27 leads that are not ready (one approved in both fields but do-not-call) and 3 ready ones.
  for (int i = 0; i < 27; ++i) {
    const std::string n = std::to_string(10 + i);
    lead({.key = "other-" + n,
          .company = "Other " + n,
          .do_not_call = i == 0,
          .crm_stage = i == 0 ? "call_approved" : "qualified"});
  }
  lead({.key = "z", .company = "Zeta Goods"});
  lead({.key = "m", .company = "Mid Goods"});
  lead({.key = "a", .company = "Alpha Goods"});
  const auto r = crmQueue(cli(), Context::background()).value();
  ASSERT_EQ(r.items.size(), 25u);
  EXPECT_EQ(r.summary.returned, 25);
  EXPECT_EQ(r.summary.ready_for_approval, 3);
  EXPECT_EQ(r.items[0].company_name, "Alpha Goods");
  EXPECT_EQ(r.items[1].company_name, "Mid Goods");
  EXPECT_EQ(r.items[2].company_name, "Zeta Goods");
  EXPECT_EQ(r.items[3].company_name, "Other 10");
  EXPECT_TRUE(r.items[3].do_not_call);
  EXPECT_FALSE(r.items[3].ready_for_approval);
  EXPECT_EQ(r.items[24].company_name, "Other 31");
}

// A do_not_call of NULL (a table whose owner dropped the NOT NULL constraint) means do not call:
// the queue shows the lead as do-not-call and not ready, as the packet leaves it out.
TEST_F(CRMQueueTest, ANullDoNotCallMeansDoNotCall) {
  hideTable("crm_leads");
  test::ownerExec(
      "CREATE TABLE public.crm_leads (LIKE public.crm_leads_hidden INCLUDING DEFAULTS); "
      "ALTER TABLE public.crm_leads ALTER COLUMN do_not_call DROP NOT NULL");
  lead({.key = "a", .company = "Alpha Goods"});
  lead({.key = "b", .company = "Beta Goods"});
  test::ownerExec("UPDATE crm_leads SET do_not_call = NULL WHERE lead_key = 'b'");

  const auto r = crmQueue(cli(), Context::background()).value();
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.summary.ready_for_approval, 1);
  EXPECT_EQ(r.items[1].lead_key, "b");
  EXPECT_TRUE(r.items[1].do_not_call);
  EXPECT_FALSE(r.items[1].ready_for_approval);
  const auto out = test::runCommand(cli(), {"crm", "queue"}).out;
  EXPECT_NE(out.find("\"lead_key\": \"b\""), std::string::npos);
  EXPECT_EQ(out.find("\"do_not_call\": null"), std::string::npos) << out;
  const auto packet = salesPacket(cli(), Context::background()).value();
  ASSERT_EQ(packet.items.size(), 1u);
  EXPECT_EQ(packet.items[0].lead_key, "a");
}

TEST_F(CRMQueueTest, ItemsMaskPhonesAndOmitAnEmptyLastOutcome) {
  lead({.key = "ca-1",
        .company = "Harbor & Sons",
        .phone = " +13105550123 ",
        .timezone = std::nullopt,
        .next_action = std::nullopt,
        .last_outcome = "no_answer"});
  lead({.key = "ca-2", .company = "Bay \"Works\"", .approval_state = "pending", .crm_stage = "new_lead"});
  const auto r = test::runCommand(cli(), {"crm", "queue"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "{\n"
            "  \"command\": \"crm queue\",\n"
            "  \"observability_readiness\": \"ready\",\n"
            "  \"observability_ready\": true,\n"
            "  \"canonical_db_binding_confirmed\": true,\n"
            "  \"live_calling_allowed\": false,\n"
            "  \"live_calling_gate\": \"requires explicit human approval\",\n"
            "  \"call_create_enabled\": false,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"lead_key\": \"ca-1\",\n"
            "      \"company_name\": \"Harbor \\u0026 Sons\",\n"
            "      \"business_line\": \"tradeloom\",\n"
            "      \"offer\": \"API-first order infrastructure trial\",\n"
            "      \"phone_e164_masked\": \"+1******0123\",\n"
            "      \"timezone\": \"\",\n"
            "      \"metro\": \"Los Angeles\",\n"
            "      \"do_not_call\": false,\n"
            "      \"approval_state\": \"call_approved\",\n"
            "      \"crm_stage\": \"call_approved\",\n"
            "      \"next_action\": \"\",\n"
            "      \"last_outcome\": \"no_answer\",\n"
            "      \"ready_for_approval\": true\n"
            "    },\n"
            "    {\n"
            "      \"lead_key\": \"ca-2\",\n"
            "      \"company_name\": \"Bay \\\"Works\\\"\",\n"
            "      \"business_line\": \"tradeloom\",\n"
            "      \"offer\": \"API-first order infrastructure trial\",\n"
            "      \"phone_e164_masked\": \"+1******0100\",\n"
            "      \"timezone\": \"America/Los_Angeles\",\n"
            "      \"metro\": \"Los Angeles\",\n"
            "      \"do_not_call\": false,\n"
            "      \"approval_state\": \"pending\",\n"
            "      \"crm_stage\": \"new_lead\",\n"
            "      \"next_action\": \"Call during California business hours, one attempt only.\",\n"
            "      \"ready_for_approval\": false\n"
            "    }\n"
            "  ],\n"
            "  \"summary\": {\n"
            "    \"returned\": 2,\n"
            "    \"ready_for_approval\": 1\n"
            "  },\n"
            "  \"next_safe_action\": \"use tradeloom sales handoff for approval-gated calling; no dialing from crm "
            "queue\"\n"
            "}\n");
  const auto human = test::runCommand(cli(), {"--human", "crm", "queue"});
  EXPECT_EQ(human.out,
            "readiness=ready ready=true returned=2 ready_for_approval=1 live_calling_allowed=false next=use tradeloom "
            "sales handoff for approval-gated calling; no dialing from crm queue\n"
            "lead=ca-1 company=\"Harbor & Sons\" stage=call_approved approval=call_approved phone=+1******0123 "
            "next=\"\"\n"
            "lead=ca-2 company=\"Bay \\\"Works\\\"\" stage=new_lead approval=pending phone=+1******0100 "
            "next=\"Call during California business hours, one attempt only.\"\n");
}

TEST_F(CRMQueueTest, AnEmptyTableListsNothing) {
  const auto r = crmQueue(cli(), Context::background()).value();
  const std::string j = json::compact(toJson(r)).value();
  EXPECT_NE(j.find(R"("items":null,"summary":{"returned":0,"ready_for_approval":0})"), std::string::npos) << j;
  EXPECT_EQ(r.header.observability_readiness, "ready");
}

TEST_F(CRMQueueTest, InheritsAStatusThatIsNotReadyAndReadsNothing) {
  hideTable("crm_leads");
  const auto missing = crmQueue(cli(), Context::background()).value();
  EXPECT_EQ(missing.header.observability_readiness, "blocked");
  ASSERT_EQ(missing.header.notes.size(), 1u);
  EXPECT_TRUE(missing.header.notes[0].starts_with("crm_leads table is unavailable"));
  EXPECT_TRUE(missing.items.empty());

  const auto unconfirmed = test::runCommand(unconfirmedCli(), {"crm", "queue"});
  EXPECT_EQ(unconfirmed.code, 2);
  EXPECT_NE(unconfirmed.out.find("\"items\": null"), std::string::npos);
  EXPECT_NE(unconfirmed.out.find("DATABASE_NAME must be the canonical operations database"), std::string::npos);
}

TEST_F(CRMQueueTest, OwnReadFailuresTurnTheQueueUnknown) {
  lead({.key = "a", .company = "A"});
  // The status report's connection works; the queue's own one cannot be opened.
  int opened = 0;
  CLI second = cli();
  second.openDB = [&opened](const Context& ctx, const Config& c) -> Result<std::unique_ptr<DB>> {
    if (++opened == 2) return fail("no second connection");
    return openDatabase(ctx, c);
  };
  const auto noConnection = crmQueue(second, Context::background()).value();
  EXPECT_EQ(noConnection.header.observability_readiness, "unknown");
  EXPECT_FALSE(noConnection.header.observability_ready);
  EXPECT_EQ(noConnection.header.notes, std::vector<std::string>{"database connection unavailable"});

  // A lead key of another type cannot be decoded.
  hideTable("crm_leads");
  test::ownerExec(
      "CREATE TABLE public.crm_leads AS SELECT 42 AS lead_key, business_line, offer, company_name, phone_e164, "
      "timezone, metro, do_not_call, approval_state, crm_stage, next_action, last_outcome FROM "
      "public.crm_leads_hidden");
  const auto undecodable = crmQueue(cli(), Context::background()).value();
  EXPECT_EQ(undecodable.header.observability_readiness, "unknown");
  EXPECT_EQ(undecodable.header.notes, std::vector<std::string>{"failed to decode crm queue"});
}

}  // namespace
}  // namespace tl::ops
