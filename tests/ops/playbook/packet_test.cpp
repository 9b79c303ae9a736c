// sales packet: the quality rules and offer choice as functions, the report against the
// private server.
#include "ops/playbook/packet.h"

#include "support/sales_db.h"

namespace tl::ops {
namespace {

using test::LeadRow;

TEST(PacketQualityRules, EachRuleFailsAloneAndAllFailInRuleOrder) {
  // This text meets the next_action rule even in mixed case, so the match ignores case. It needs
  // both the business-hours phrase and a one-attempt phrase, since the "no single attempt" case
  // fails.
  const std::string good = "call during California Business Hours; ONE ATTEMPT only";
  // clang-format off
  struct Case {
    // This label is shown by SCOPED_TRACE when a case fails.
    std::string name;
    // These are the inputs in the order salesPacketQualityIssues takes them.
    std::string phone, timezone, metro, sourcePhone, sourceFit, next;
    // The expected issues come in rule order. An empty list means the lead passes every rule.
    std::vector<std::string> want;
  } cases[] = {
      {"clean", "+13105550100", "America/Los_Angeles", "LA", "u", "u", good, {}},
      {"separators and blanks", "+1 (415) 555-0100", " America/Los_Angeles ", "LA", "u", "u", good, {}},
      {"trailing blank", "+14155550100 ", "America/Los_Angeles", "LA", "u", "u", good, {}},
      {"no plus sign", "14155550100", "America/Los_Angeles", "LA", "u", "u", good,
       {"phone_e164 must be strict US +1 E.164"}},
      {"twelve digits", "+141555501001", "America/Los_Angeles", "LA", "u", "u", good,
       {"phone_e164 must be strict US +1 E.164"}},
      {"United Kingdom", "+442071234567", "America/Los_Angeles", "LA", "u", "u", good,
       {"phone_e164 must be strict US +1 E.164"}},
      {"Arabic-Indic digits are not digits", "+1415555\u0660\u0661\u0662\u0663", "America/Los_Angeles", "LA", "u", "u",
       good, {"phone_e164 must be strict US +1 E.164"}},
      {"zone in lower case", "+13105550100", "america/los_angeles", "LA", "u", "u", good,
       {"timezone must be America/Los_Angeles for California packet"}},
      {"blank metro", "+13105550100", "America/Los_Angeles", " \t", "u", "u", good, {"metro is required"}},
      {"no phone source", "+13105550100", "America/Los_Angeles", "LA", "", "u", good, {"source_url_phone is required"}},
      {"no fit source", "+13105550100", "America/Los_Angeles", "LA", "u", " ", good, {"source_url_fit is required"}},
      {"no single attempt", "+13105550100", "America/Los_Angeles", "LA", "u", "u", "California business hours only",
       {"next_action must mention California business hours and one attempt"}},
      {"everything wrong", "", "", "", "", "", "",
       {"phone_e164 must be strict US +1 E.164", "timezone must be America/Los_Angeles for California packet",
        "metro is required", "source_url_phone is required", "source_url_fit is required",
        "next_action must mention California business hours and one attempt"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From the cases: the phone rule ignores spaces, brackets and dashes, but fails a missing
    // plus, a wrong digit count, a non-US code or non-ASCII digits. The timezone is trimmed but
    // compared with case. A blank-only metro or source counts as missing. All failures are
    // reported together, not just the first.
    EXPECT_EQ(salesPacketQualityIssues(c.phone, c.timezone, c.metro, c.sourcePhone, c.sourceFit, c.next), c.want);
  }
  // onlyDigits keeps ASCII 0-9 only. The plus, spaces, brackets, dash, the letter x and the
  // Arabic-Indic digit are all dropped, which leaves eleven digits.
  EXPECT_EQ(onlyDigits("+1 (415) 555-0100x\u0661"), "14155550100");
}

TEST(PacketOffers, BusinessLineOrOfferPicksTradeloomEverythingElseMistveil) {
  struct Case {
    std::string line, offer;
    bool tradeloom;
  } cases[] = {
      {"Tradeloom partner", "AI audit", true},
      {"agency", "API-First Commerce", true},
      {"retail", "  Order Infrastructure pilot ", true},
      {"TRADELOOM", "", true},
      {"agency", "AI audit", false},
      {"", "", false},
      {"trade loom", "api first", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " / " + c.offer);
    // A default item gets only the two fields under test, so nothing else can sway the choice.
    salesPacketItem item;
    item.business_line = c.line;
    item.offer = c.offer;
    // From the cases: matching ignores case and surrounding blanks. The line must hold the
    // business-line word, or the offer must hold an API-first or order-infrastructure phrase. The
    // spaced word and the unhyphenated "api first" do not match, so those fall to the audit offer.
    EXPECT_EQ(isTradeloomPacketItem(item), c.tradeloom);
  }
}

TEST(PacketOffers, EnrichmentWritesTheBriefFromTheTrimmedFitReason) {
  salesPacketItem item;
  item.business_line = "agency";
  // An empty fit reason still gives a three-line brief, whose first line is just the prefix.
  item.fit_reason = "";
  enrichSalesPacketItem(&item);
  // A null item is accepted as a no-op, and the test relies on this call returning normally.
  enrichSalesPacketItem(nullptr);
  // The agency line with no offer does not match the API-trial rule, so the audit landing page is
  // chosen.
  EXPECT_EQ(item.landing_url, "https://tradeloom.example/mistveil-ai-automation-audit#called-by-tessa");
  ASSERT_EQ(item.pre_call_brief.size(), 3u);
  EXPECT_EQ(item.pre_call_brief[0], "Fit: ");
  item.fit_reason = "  Runs a shop.\n";
  // Enriching again rebuilds the brief from the new reason, trimmed of its leading blanks and
  // trailing newline.
  enrichSalesPacketItem(&item);
  EXPECT_EQ(item.pre_call_brief[0], "Fit: Runs a shop.");
}

// This fixture adds nothing to the shared sales database base. Leads are seeded with its lead and
// cleanLeads helpers, and fields not given take the helper's defaults.
class PacketTest : public test::SalesDbTest {};

TEST_F(PacketTest, OneCleanLeadVerbatimWithItsOfferTexts) {
  lead({.key = "ca-1", .company = "Harbor & Sons", .phone = " +1 310 555 0100", .notes = "Exports orders <daily>."});
  const auto r = test::runCommand(cli(), {"sales", "packet"});
  // The exit code is 0 even though readiness is blocked. packet_ready is true with one ready lead
  // and no quality issues, although four leads are still missing for a batch of five.
  EXPECT_EQ(r.code, 0);
  // The JSON is compared byte for byte, including two-space indentation and the trailing newline.
  // missing_for_five_batch is 5 minus the single ready lead.
  EXPECT_EQ(
      r.out,
      "{\n"
      "  \"command\": \"sales packet\",\n"
      "  \"observability_readiness\": \"blocked\",\n"
      "  \"observability_ready\": true,\n"
      "  \"canonical_db_binding_confirmed\": true,\n"
      "  \"live_calling_allowed\": false,\n"
      "  \"prospect_calling_allowed\": false,\n"
      "  \"live_calling_gate\": \"requires explicit human approval\",\n"
      "  \"call_create_enabled\": false,\n"
      "  \"target_batch_size\": 5,\n"
      "  \"packet_ready\": true,\n"
      "  \"items\": [\n"
      "    {\n"
      "      \"order\": 1,\n"
      "      \"lead_key\": \"ca-1\",\n"
      "      \"company_name\": \"Harbor \\u0026 Sons\",\n"
      "      \"business_line\": \"tradeloom\",\n"
      "      \"offer\": \"API-first order infrastructure trial\",\n"
      "      \"phone_e164\": \" +1 310 555 0100\",\n"
      "      \"timezone\": \"America/Los_Angeles\",\n"
      "      \"metro\": \"Los Angeles\",\n"
      "      \"approval_state\": \"call_approved\",\n"
      "      \"crm_stage\": \"call_approved\",\n"
      "      \"do_not_call\": false,\n"
      "      \"source_url_phone\": \"https://lead.example/contact\",\n"
      "      \"source_url_fit\": \"https://lead.example/shop\",\n"
      "      \"next_action\": \"Call during California business hours, one attempt only.\",\n"
      "      \"fit_reason\": \"Exports orders \\u003cdaily\\u003e.\",\n"
      "      \"buyer_hypothesis\": \"Likely value if they sell, implement, or support ecommerce flows where order "
      "handoff, API access, or automation quality affects delivery speed.\",\n"
      "      \"primary_ask\": \"If this is active, should we send the API key trial page and ask the right owner "
      "to validate one real order-flow problem?\",\n"
      "      \"landing_url\": \"https://tradeloom.example/tradeloom-api-key-trial#called-by-tessa\",\n"
      "      \"pre_call_brief\": [\n"
      "        \"Fit: Exports orders \\u003cdaily\\u003e.\",\n"
      "        \"Validate: Are order sync, API access, or manual order handoffs active problems for your team or "
      "clients this quarter?\",\n"
      "        \"Ask: If this is active, should we send the API key trial page and ask the right owner to validate "
      "one real order-flow problem?\"\n"
      "      ],\n"
      "      \"ready_for_approval\": true\n"
      "    }\n"
      "  ],\n"
      "  \"summary\": {\n"
      "    \"approved_leads\": 1,\n"
      "    \"ready_for_approval\": 1,\n"
      "    \"quality_issue_leads\": 0,\n"
      "    \"missing_for_five_batch\": 4\n"
      "  },\n"
      "  \"next_safe_action\": \"keep packet read-only until active_call_queue is cleaned and explicit human "
      "approval is granted\"\n"
      "}\n");
  // The human form never prints a phone number.
  const auto human = test::runCommand(cli(), {"sales", "packet", "--human"});
  // The human form prints the company and fit text without escapes, unlike the JSON, and it has no
  // phone field at all.
  EXPECT_EQ(human.out,
            "readiness=blocked packet_ready=true approved=1 ready=1 missing_for_5=4 live_calling_allowed=false "
            "next=keep packet read-only until active_call_queue is cleaned and explicit human approval is granted\n"
            "lead=1:ca-1 company=\"Harbor & Sons\" ready=true metro=\"Los Angeles\" "
            "landing_url=https://tradeloom.example/tradeloom-api-key-trial#called-by-tessa hypothesis=\"Likely value "
            "if they sell, implement, or support ecommerce flows where order handoff, API access, or automation "
            "quality affects delivery speed.\" primary_ask=\"If this is active, should we send the API key trial page "
            "and ask the right owner to validate one real order-flow problem?\" fit=\"Exports orders <daily>.\"\n");
  // A digit run from the seeded phone must not appear anywhere in the human output.
  EXPECT_EQ(human.out.find("310"), std::string::npos);
}

TEST_F(PacketTest, OnlyApprovedCallableLeadsInLineAndCompanyOrder) {
  lead({.key = "m-1", .company = "Bravo Studio", .business_line = "mistveil", .offer = "AI automation audit"});
  lead({.key = "t-2", .company = "Zulu Goods"});
  // With metro set to nullopt the lead has no metro. It reads back as an empty string and fails
  // the metro rule.
  lead({.key = "t-1", .company = "Alpha Goods", .metro = std::nullopt});
  lead({.key = "dnc", .company = "Do Not Call", .do_not_call = true});
  lead({.key = "pending", .company = "Pending", .approval_state = "pending"});
  lead({.key = "attempted", .company = "Attempted", .crm_stage = "call_attempted"});
  // Of six leads, the do-not-call, pending and already-attempted ones are left out, which leaves
  // three. The audit-line lead sorts first, and the other two follow by company, Alpha before
  // Zulu.
  const auto r = salesPacket(cli(), Context::background()).value();
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[0].lead_key, "m-1");
  EXPECT_EQ(r.items[0].landing_url, "https://tradeloom.example/mistveil-ai-automation-audit#called-by-tessa");
  EXPECT_EQ(r.items[1].lead_key, "t-1");
  EXPECT_EQ(r.items[1].metro, "");
  EXPECT_EQ(r.items[1].quality_issues, std::vector<std::string>{"metro is required"});
  EXPECT_FALSE(r.items[1].ready_for_approval);
  // order counts from 1 in the final sort order, not in insertion order.
  EXPECT_EQ(r.items[2].order, 3);
  // Summary arithmetic: three leads are approved and one has an issue, so two are ready, and 5 - 2
  // = 3 are missing.
  EXPECT_EQ(r.summary.approved_leads, 3);
  EXPECT_EQ(r.summary.ready_for_approval, 2);
  EXPECT_EQ(r.summary.quality_issue_leads, 1);
  EXPECT_EQ(r.summary.missing_for_five_batch, 3);
  // The packet is not ready, and the next action asks either to fix the issues or to source more
  // leads.
  EXPECT_FALSE(r.packet_ready);
  EXPECT_EQ(r.next_safe_action, "fix packet quality issues or source more approved US-only leads before approval");
}

TEST_F(PacketTest, BatchSizesAroundFive) {
  struct Case {
    std::string name;
    // These are the counts of clean and flawed leads to seed.
    int clean, flawed;
    bool ready;
    // This is the expected missing_for_five_batch.
    int64_t missing;
  } cases[] = {
      {"none", 0, 0, false, 5},
      {"five clean, one flawed", 5, 1, false, 0},
      {"seven clean", 7, 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is emptied first so each case starts with no leads. Otherwise rows from earlier
    // cases would add up.
    test::ownerExec("TRUNCATE crm_leads");
    cleanLeads("Lead", c.clean);
    // The flawed lead has a non-California timezone, so it fails the timezone rule.
    for (int i = 0; i < c.flawed; ++i) lead({.key = "flawed", .company = "Flawed", .timezone = "America/New_York"});
    const auto r = salesPacket(cli(), Context::background()).value();
    // Seven clean leads give a ready packet with none missing, so the count stops at 0. Five clean
    // plus one flawed also has none missing, yet one flawed lead keeps the packet from being
    // ready.
    EXPECT_EQ(r.packet_ready, c.ready);
    EXPECT_EQ(r.summary.missing_for_five_batch, c.missing);
    // Flawed leads are still listed as items. They are only marked not ready.
    EXPECT_EQ(static_cast<int>(r.items.size()), c.clean + c.flawed);
  }
  test::ownerExec("TRUNCATE crm_leads");
  // With no leads, items serialize as null and the summary is all zero except for five missing.
  const std::string empty = json::compact(toJson(salesPacket(cli(), Context::background()).value())).value();
  EXPECT_NE(empty.find(R"("packet_ready":false,"items":null,"summary":{"approved_leads":0,"ready_for_approval":0,)"
                       R"("quality_issue_leads":0,"missing_for_five_batch":5},"next_safe_action":"fix packet quality )"
                       R"(issues or source more approved US-only leads before approval"})"),
            std::string::npos)
      << empty;
}

TEST_F(PacketTest, FailuresAfterReadinessStayInsideTheReport) {
  cleanLeads("Lead", 2);
  // Readiness not canonical: no connection at all, everything zero.
  int opened = 0;
  CLI unconfirmed = unconfirmedCli();
  // openDB counts its calls and fails, so the check below proves that no connection was tried when
  // readiness is not canonical.
  unconfirmed.openDB = [&](const Context&, const Config&) -> Result<std::unique_ptr<DB>> {
    ++opened;
    return fail("must not open");
  };
  const auto noBinding = test::runCommand(unconfirmed, {"sales", "packet"});
  EXPECT_EQ(opened, 0);
  // An unconfirmed binding exits with 2. The report is still printed, with items null and nothing
  // counted as missing.
  EXPECT_EQ(noBinding.code, 2);
  const json::Value nb = json::parse(noBinding.out).value();
  EXPECT_EQ(nb["next_safe_action"], "fix canonical Staplebox DB binding before packet generation");
  EXPECT_EQ(nb["summary"]["missing_for_five_batch"], 0);
  EXPECT_TRUE(nb["items"].is_null());

  // The packet's own configuration check fails: its messages close the notes; exit 2.
  auto loads = std::make_shared<int>(0);
  const auto own = test::runCommand(test::unconfirmedFrom(cli(), 4, loads), {"sales", "packet"});
  EXPECT_EQ(own.code, 2);
  const json::Value o = json::parse(own.out).value();
  EXPECT_EQ(o["canonical_db_binding_confirmed"], false);
  // There is exactly one note, the binding message, and the next action is the same as when
  // readiness itself is unconfirmed.
  EXPECT_EQ(o["notes"], json::Value::array({"DATABASE_NAME must be the canonical operations database \"staplebox\""}));
  EXPECT_EQ(o["next_safe_action"], "fix canonical Staplebox DB binding before packet generation");

  // Readiness canonical but no connection can be opened: unknown, still confirmed, exit 0.
  const auto unopened = test::runCommand(unopenableCli(), {"sales", "packet"});
  // The exit code is 0 here, unlike the 2 for an unconfirmed binding. A lost connection is
  // reported inside the report and does not fail the command.
  EXPECT_EQ(unopened.code, 0);
  const json::Value u = json::parse(unopened.out).value();
  EXPECT_EQ(u["observability_readiness"], "unknown");
  EXPECT_EQ(u["canonical_db_binding_confirmed"], true);
  EXPECT_EQ(u["next_safe_action"], "restore canonical CRM read access before packet generation");
  EXPECT_EQ(u["notes"].back(), "database connection unavailable");
  EXPECT_EQ(u["packet_ready"], false);

  // Lead table gone: the read fails, observability_ready keeps the readiness report's value.
  hideTable("crm_leads");
  const auto missing = salesPacket(cli(), Context::background()).value();
  EXPECT_EQ(missing.header.observability_readiness, "unknown");
  // observability_ready stays true even though readiness now reads unknown after the failed lead
  // read.
  EXPECT_TRUE(missing.header.observability_ready);
  EXPECT_EQ(missing.header.notes.back(), "failed to read approved CRM packet leads");
  EXPECT_EQ(missing.next_safe_action, "restore CRM lead readout before packet generation");

  // A column of another type cannot be decoded.
  test::ownerExec(
      "CREATE TABLE public.crm_leads AS SELECT 42 AS lead_key, business_line, offer, company_name, phone_e164, "
      "timezone, metro, do_not_call, approval_state, crm_stage, next_action, last_outcome, source_url_phone, "
      "source_url_fit, notes_redacted_only FROM public.crm_leads_hidden");
  const auto undecodable = salesPacket(cli(), Context::background()).value();
  EXPECT_EQ(undecodable.header.notes.back(), "failed to decode approved CRM packet leads");
  EXPECT_EQ(undecodable.next_safe_action, "fix CRM packet JSON readout before approval");
  EXPECT_TRUE(undecodable.items.empty());
  // A decoding failure leaves no items and reports nothing missing, unlike an empty table, which
  // reports five missing.
  EXPECT_EQ(undecodable.summary.missing_for_five_batch, 0);
}

}  // namespace
}  // namespace tl::ops
