// calls cleanup-plan without a database: the set identifier, the SQL literal, the preview
// transaction, the plan made of a readback report, and the JSON and human forms of a hand-built
// report. The plan over seeded rows, and its preview run against the real tables, are in
// cleanup_plan_db_test.cpp.
#include "ops/calls/cleanup_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sha256.h"
#include "fixtures.h"

namespace tl::ops {
namespace {

using test::header;
using test::humanOf;

// The fixed sentences of the plan.
constexpr const char* kReason =
    "stale active row has missing/mock/non-UUID provider_call_id, so provider readback cannot verify a real VAPI call";
// The next_safe_action the hand-built reports below are given. The expected JSON and human lines
// splice in this same constant, so these tests check how the value is carried, not its wording.
constexpr const char* kCleanupNext =
    "review cleanup candidates and apply explicit local DB reconciliation only with human approval; no dialing";

// ---------------------------------------------------------------------------------------
// cleanupSetID, sqlQuote, buildCleanupSQLPreview

TEST(CleanupSetID, DigestOfTrimmedSortedIds) {
  // The identifier is "cleanup-" followed by the first 12 hex characters of a SHA-256 digest; for
  // a single id the digest is over that id, as the readback test at the end of this file computes
  // with sha256Hex.
  EXPECT_EQ(cleanupSetID({"abc"}), "cleanup-ba7816bf8f01");
  // Leading and trailing whitespace is trimmed before hashing, so a padded copy of an id names the
  // same set.
  EXPECT_EQ(cleanupSetID({"  abc\t"}), "cleanup-ba7816bf8f01");
  // Ids are sorted before hashing, so this pair and the next give one identifier whatever order
  // they arrive in.
  EXPECT_EQ(cleanupSetID({"call-b", "call-a"}), "cleanup-96621b9ef803");
  EXPECT_EQ(cleanupSetID({"call-a", "call-b"}), "cleanup-96621b9ef803");
  // Empty and blank entries drop out after trimming, leaving call-a and call-b, hence the
  // identifier of the two lines above.
  EXPECT_EQ(cleanupSetID({" ", "call-b ", "", " call-a"}), "cleanup-96621b9ef803");
  // Duplicates are kept, so they change the digest.
  EXPECT_NE(cleanupSetID({"abc", "abc"}), "cleanup-ba7816bf8f01");
  // With nothing left to hash the identifier is empty, not a digest of empty input.
  EXPECT_EQ(cleanupSetID({}), "");
  // Entries that trim to nothing count as no input at all.
  EXPECT_EQ(cleanupSetID({"", "   ", "\t\n"}), "");
  // A digest that cannot be computed is a failure, never an empty identifier.
  const auto noDigest = [](std::string_view) -> Result<std::string> { return fail("SHA-256 unavailable"); };
  // The digest function is an optional second argument, and its failure text comes back unchanged
  // as the error.
  EXPECT_EQ(cleanupSetID({"abc"}, noDigest).error().text, "SHA-256 unavailable");
  // The preview builder takes the same digest argument and passes the failure through, so no
  // preview exists without a set identifier.
  EXPECT_EQ(buildCleanupSQLPreview({cleanupPlanItem{"abc", "", "", "", "queued", "", "row-1"}}, noDigest).error().text,
            "SHA-256 unavailable");
}

// sqlQuote wraps text in single quotes and doubles each single quote inside. Nothing else is
// escaped, so backslashes and double quotes pass through as typed.
TEST(SqlQuote, SingleQuotesDoubledInsideQuotes) {
  EXPECT_EQ(sqlQuote("abc"), "'abc'");
  EXPECT_EQ(sqlQuote(""), "''");
  EXPECT_EQ(sqlQuote("o'brien"), "'o''brien'");
  // Two quotes become four inside the outer pair: six quote characters in all.
  EXPECT_EQ(sqlQuote("''"), "''''''");
  EXPECT_EQ(sqlQuote("a\\b\"c"), "'a\\b\"c'");
}

// A candidate row; its primary key is made from the call id unless given.
cleanupPlanItem candidate(std::string callId, std::string rowId = "") {
  // An empty row id is derived from the call id: candidate("abc") gets "row-abc", which the golden
  // value rows below expect.
  if (rowId.empty()) rowId = "row-" + callId;
  // Field order is call id, provider call id, lead id, masked phone, local status, evidence state,
  // row key; only the first and last reach the SQL value rows.
  return {std::move(callId), "", "lead-1", "+1******0123", "queued", "readback_unavailable", std::move(rowId)};
}

// These are the 20 fixed lines after the VALUES rows, and only the jsonb_build_object line (index
// 12) varies, taking the already quoted set identifier. The UPDATE needs both row id and call id
// to match and the row to be in an active status. The INSERT reads the UPDATE's RETURNING rows and
// skips a row that already has a local_artifact_no_provider_uuid event, so a second run neither
// cancels again nor adds a second event.
std::vector<std::string> tailLines(const std::string& quotedSetId) {
  return {
      "), updated AS (",
      "  UPDATE sales_calls s",
      "  SET status = 'cancelled', updated_at = NOW()",
      "  FROM cleanup_candidates c",
      "  WHERE s.id = c.id::uuid AND s.call_id = c.call_id",
      "    AND s.status IN ('queued', 'started', 'ringing', 'in_progress')",
      "  RETURNING s.id, s.call_id, s.lead_id, s.phone_e164",
      ")",
      "INSERT INTO sales_call_events (sales_call_id, call_id, lead_id, phone_e164, outcome, notes, next_step, "
      "raw_payload)",
      "SELECT id, call_id, lead_id, phone_e164, 'local_artifact_no_provider_uuid',",
      "       'Local cleanup of stale active artifact without VAPI UUID; provider readback unavailable.',",
      "       'Do not redial; use fresh explicit approval for any future proof or batch.',",
      "       jsonb_build_object('source', 'tradeloom calls cleanup-plan', 'cleanup_set_id', " + quotedSetId +
          ", 'requires_human_approval', true)",
      "FROM updated",
      "WHERE NOT EXISTS (",
      "  SELECT 1 FROM sales_call_events e",
      "  WHERE e.sales_call_id = updated.id",
      "    AND e.outcome = 'local_artifact_no_provider_uuid'",
      ");",
      "ROLLBACK;",
  };
}

// The four lines before the value rows: two SQL comments saying the transaction rolls back, BEGIN,
// and the opening of the cleanup_candidates VALUES list.
std::vector<std::string> headLines() {
  return {
      "-- PREVIEW ONLY: this transaction ends with ROLLBACK.",
      "-- Replace ROLLBACK with COMMIT only after explicit approval for this exact cleanup set.",
      "BEGIN;",
      "WITH cleanup_candidates(id, call_id) AS (VALUES",
  };
}

// Two candidates give 4 head lines, one value row each and 20 tail lines. Every value row but the
// last ends with a comma.
TEST(BuildCleanupSQLPreview, TwoCandidatesGolden) {
  std::vector<std::string> lines = headLines();
  lines.push_back("  ('row-call-a', 'call-a'),");
  lines.push_back("  ('row-call-b', 'call-b')");
  for (auto& l : tailLines("'cleanup-96621b9ef803'")) lines.push_back(l);
  // 4 + 2 + 20 = 26; asserting the size first stops the test if the golden list itself is
  // miscounted.
  ASSERT_EQ(lines.size(), 4u + 2u + 20u);

  // Both input orders must produce identical output, because rows are sorted by call id before
  // they are written.
  const std::vector<std::vector<cleanupPlanItem>> inputs = {
      {candidate("call-b"), candidate("call-a")},
      {candidate("call-a"), candidate("call-b")},
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Tags each failure with the input index, since both iterations check the same expectations.
    SCOPED_TRACE("input " + std::to_string(i));
    const cleanupSQLPreview p = buildCleanupSQLPreview(inputs[i]).value();
    // The approval sentence embeds the set identifier and the candidate count, here 2.
    EXPECT_EQ(p.approval_text,
              "Approve local DB cleanup set cleanup_set_id=cleanup-96621b9ef803 of 2 stale call artifacts only: "
              "set sales_calls.status=cancelled and insert sales_call_events "
              "outcome=local_artifact_no_provider_uuid. No live calls, no provider API calls, no retries.");
    EXPECT_EQ(p.candidate_count, 2);
    EXPECT_EQ(p.cleanup_set_id, "cleanup-96621b9ef803");
    // Four fixed instructions, of which only the second carries the set identifier, tying the
    // approval text to the script.
    EXPECT_EQ(p.instructions, (std::vector<std::string>{
                                  "Review call_id list against tradeloom calls cleanup-plan output.",
                                  "Confirm cleanup_set_id=cleanup-96621b9ef803 matches the approval text before "
                                  "replacing ROLLBACK.",
                                  "Run only against the canonical Tradeloom DB after explicit approval.",
                                  "The preview ends with ROLLBACK; replace with COMMIT only after approval.",
                              }));
    EXPECT_EQ(p.transaction_lines, lines);
  }
}

// Every candidate row is a value row of its own, with its call id as stored: the set identifier
// is still made of the trimmed, non-blank ids, but the count and the rows cover them all.
TEST(BuildCleanupSQLPreview, EveryRowListedWithItsIdAsStored) {
  // A quote in the row id or the call id is doubled by sqlQuote, so the value row reads ('r''1',
  // 'o''neil-1').
  const cleanupSQLPreview quoted = buildCleanupSQLPreview({candidate("o'neil-1", "r'1")}).value();
  // One candidate gives 4 + 1 + 20 = 25 lines.
  ASSERT_EQ(quoted.transaction_lines.size(), 4u + 1u + 20u);
  EXPECT_EQ(quoted.transaction_lines[4], "  ('r''1', 'o''neil-1')");
  EXPECT_EQ(quoted.candidate_count, 1);

  const cleanupSQLPreview single = buildCleanupSQLPreview({candidate("abc")}).value();
  EXPECT_EQ(single.cleanup_set_id, "cleanup-ba7816bf8f01");
  ASSERT_EQ(single.transaction_lines.size(), 25u);
  // A single value row is also the last row, so it carries no trailing comma.
  EXPECT_EQ(single.transaction_lines[4], "  ('row-abc', 'abc')");
  // Index 17 is 4 head lines, plus 1 value row, plus tail index 12: the jsonb_build_object line
  // carrying this set's identifier.
  EXPECT_EQ(single.transaction_lines[17], tailLines("'cleanup-ba7816bf8f01'")[12]);

  // Two rows of one call id, in row id order whatever order they came in.
  const cleanupSQLPreview dup = buildCleanupSQLPreview({candidate("dup", "r2"), candidate("dup", "r1")}).value();
  // Both rows are kept rather than merged by call id.
  EXPECT_EQ(dup.candidate_count, 2);
  ASSERT_EQ(dup.transaction_lines.size(), 4u + 2u + 20u);
  // Rows sharing a call id fall back to row id order, r1 before r2, though r2 came first.
  EXPECT_EQ(dup.transaction_lines[4], "  ('r1', 'dup'),");
  EXPECT_EQ(dup.transaction_lines[5], "  ('r2', 'dup')");
  // The approval count is the row count, 2, not the number of distinct call ids.
  EXPECT_NE(dup.approval_text.find(" of 2 stale call artifacts only"), std::string::npos) << dup.approval_text;

  // Padded and blank ids: ordered by the trimmed id, written as stored, all counted; the set
  // identifier is that of call-a and call-b.
  const cleanupSQLPreview padded =
      buildCleanupSQLPreview({candidate("  call-b ", "r1"), candidate("   ", "r2"), candidate("call-a\t", "r3")})
          .value();
  // The identifier drops the blank id and trims the others, so it equals the call-a/call-b
  // identifier from the golden test.
  EXPECT_EQ(padded.cleanup_set_id, "cleanup-96621b9ef803");
  // The count still includes the blank row: 3 candidates, though only 2 ids feed the digest.
  EXPECT_EQ(padded.candidate_count, 3);
  EXPECT_NE(padded.approval_text.find("cleanup_set_id=cleanup-96621b9ef803 of 3 stale call artifacts only"),
            std::string::npos)
      << padded.approval_text;
  ASSERT_EQ(padded.transaction_lines.size(), 4u + 3u + 20u);
  // Sorting uses the trimmed call id, so "   " trims to empty and comes first, then call-a, then
  // call-b. Each row still keeps its id exactly as stored.
  EXPECT_EQ(padded.transaction_lines[4], "  ('r2', '   '),");
  // The tab stays raw inside the literal, because sqlQuote touches only single quotes.
  EXPECT_EQ(padded.transaction_lines[5], "  ('r3', 'call-a\t'),");
  EXPECT_EQ(padded.transaction_lines[6], "  ('r1', '  call-b ')");
}

// ---------------------------------------------------------------------------------------
// JSON and human forms of hand-built reports, the plan of a readback report

TEST(CleanupPlanForms, WithoutCandidates) {
  // A report with no items, preview or set identifier. The unset item list serializes as null, and
  // the summary's identifier and status counts, sql_preview and notes are left out.
  CallsCleanupPlanReport r;
  // The helper marks the header ready and sets the binding flag to the same value, giving "ready"
  // and true in the expected JSON.
  r.header = header("calls cleanup-plan", true);
  r.summary.total_readback_items = 2;
  r.summary.manual_review = 2;
  r.next_safe_action = kCleanupNext;
  // live_calling_allowed and call_create_enabled come out false although the test never sets them.
  EXPECT_EQ(json::compact(toJson(r)).value(),
            R"({"command":"calls cleanup-plan","observability_readiness":"ready","observability_ready":true,)"
            R"("canonical_db_binding_confirmed":true,"live_calling_allowed":false,"call_create_enabled":false,)"
            R"("items":null,"summary":{"total_readback_items":2,"cleanup_candidates":0,"manual_review":2},)"
            R"("next_safe_action":")" +
                std::string(kCleanupNext) + R"("})");
  // The human form is one line here. The missing identifier and approval text print as an empty
  // value and an empty quoted string rather than being dropped.
  EXPECT_EQ(humanOf(r, writeHumanCallsCleanupPlan),
            "readiness=ready ready=true candidates=0 manual_review=2 cleanup_set_id= approval=\"\" next=" +
                std::string(kCleanupNext) + "\n");
}

// Every field is set by hand, so the serializers are checked apart from how a plan is computed;
// the masked phones pass through as given, whatever their shape.
TEST(CleanupPlanForms, WithCandidatesAndPreview) {
  CallsCleanupPlanReport r;
  r.header = header("calls cleanup-plan", true, {"first note"});
  r.items = std::vector<cleanupPlanItem>{
      {"call-q1", "mock-1", "lead-1", "+1******0123", "queued", "readback_unavailable", "row-1"},
      {"call-r1", "", "lead-2", "+4******9876", "ringing", "readback_unavailable", "row-2"},
      {"call-q2", "", "lead-3", "12*4567", "queued", "readback_unavailable", "row-3"},
  };
  r.summary.total_readback_items = 4;
  r.summary.cleanup_candidates = 3;
  r.summary.manual_review = 1;
  r.summary.cleanup_set_id = "cleanup-0123456789ab";
  // Counts are listed ringing first, yet both forms print them in key order, queued then ringing.
  r.summary.candidate_status_counts = {{"ringing", 1}, {"queued", 2}};
  cleanupSQLPreview p;
  // A double quote and a tab exercise escaping: JSON gives \"x\"\t, and the human form escapes
  // them the same way inside its quotes.
  p.approval_text = "Approve set \"x\"\tnow";
  p.candidate_count = 3;
  p.cleanup_set_id = "cleanup-0123456789ab";
  p.instructions = {"first", "say \"yes\""};
  // The last line has padding around ROLLBACK, and the human form still reports
  // preview_ends_with_rollback=true, so that check trims the line.
  p.transaction_lines = {"BEGIN;", "  ROLLBACK;  "};
  r.sql_preview = p;
  r.next_safe_action = kCleanupNext;

  // provider_call_id appears only when non-empty (items 2 and 3 omit it), and the row key is not
  // written. proposed_status, proposed_outcome, reason and requires_approval have the same values
  // on each item.
  const std::string item1 =
      R"({"call_id":"call-q1","provider_call_id":"mock-1","lead_id":"lead-1","phone_e164_masked":"+1******0123",)"
      R"("local_status":"queued","evidence_state":"readback_unavailable","proposed_status":"cancelled",)"
      R"("proposed_outcome":"local_artifact_no_provider_uuid","reason":")" +
      std::string(kReason) + R"(","requires_approval":true})";
  const std::string item2 =
      R"({"call_id":"call-r1","lead_id":"lead-2","phone_e164_masked":"+4******9876",)"
      R"("local_status":"ringing","evidence_state":"readback_unavailable","proposed_status":"cancelled",)"
      R"("proposed_outcome":"local_artifact_no_provider_uuid","reason":")" +
      std::string(kReason) + R"(","requires_approval":true})";
  const std::string item3 =
      R"({"call_id":"call-q2","lead_id":"lead-3","phone_e164_masked":"12*4567",)"
      R"("local_status":"queued","evidence_state":"readback_unavailable","proposed_status":"cancelled",)"
      R"("proposed_outcome":"local_artifact_no_provider_uuid","reason":")" +
      std::string(kReason) + R"(","requires_approval":true})";
  // Key order is header fields, items, summary, sql_preview, next_safe_action, then notes when
  // there are any.
  EXPECT_EQ(json::compact(toJson(r)).value(),
            R"({"command":"calls cleanup-plan","observability_readiness":"ready","observability_ready":true,)"
            R"("canonical_db_binding_confirmed":true,"live_calling_allowed":false,"call_create_enabled":false,)"
            R"("items":[)" +
                item1 + "," + item2 + "," + item3 +
                "],"
                R"("summary":{"total_readback_items":4,"cleanup_candidates":3,"manual_review":1,)"
                R"("cleanup_set_id":"cleanup-0123456789ab","candidate_status_counts":{"queued":2,"ringing":1}},)"
                R"("sql_preview":{"approval_text":"Approve set \"x\"\tnow","candidate_count":3,)"
                R"("cleanup_set_id":"cleanup-0123456789ab","instructions":["first","say \"yes\""],)"
                R"("transaction_lines":["BEGIN;","  ROLLBACK;  "]},)"
                R"("next_safe_action":")" +
                std::string(kCleanupNext) + R"(","notes":["first note"]})");

  // Each candidate line ends with the same fields, so the expected text builds that suffix once.
  const std::string candidateTail =
      " evidence=readback_unavailable proposed_status=cancelled "
      "proposed_outcome=local_artifact_no_provider_uuid requires_approval=true reason=\"" +
      std::string(kReason) + "\"\n";
  // Human lines come in this order: the header line, one status_count line per status, numbered
  // instructions from 1 with quotes escaped, the preview line count and rollback flag, then one
  // line per candidate. The provider call id is quoted even when empty, while other values are
  // bare.
  EXPECT_EQ(humanOf(r, writeHumanCallsCleanupPlan),
            "readiness=ready ready=true candidates=3 manual_review=1 cleanup_set_id=cleanup-0123456789ab "
            "approval=\"Approve set \\\"x\\\"\\tnow\" next=" +
                std::string(kCleanupNext) +
                "\n"
                "status_count_queued=2\n"
                "status_count_ringing=1\n"
                "instruction_1=\"first\"\n"
                "instruction_2=\"say \\\"yes\\\"\"\n"
                "sql_preview_lines=2 preview_ends_with_rollback=true\n"
                "cleanup_candidate=call-q1 provider_call_id=\"mock-1\" lead_id=lead-1 phone=+1******0123 "
                "local_status=queued" +
                candidateTail +
                "cleanup_candidate=call-r1 provider_call_id=\"\" lead_id=lead-2 phone=+4******9876 "
                "local_status=ringing" +
                candidateTail +
                "cleanup_candidate=call-q2 provider_call_id=\"\" lead_id=lead-3 phone=12*4567 "
                "local_status=queued" +
                candidateTail);

  // The rollback flag reads the last line only, and is false without lines.
  r.sql_preview->transaction_lines = {"ROLLBACK;", "COMMIT;"};
  // Matching the whole line with its surrounding newlines pins both the count and the flag to the
  // one preview line.
  EXPECT_NE(humanOf(r, writeHumanCallsCleanupPlan).find("\nsql_preview_lines=2 preview_ends_with_rollback=false\n"),
            std::string::npos);
  r.sql_preview->transaction_lines.clear();
  EXPECT_NE(humanOf(r, writeHumanCallsCleanupPlan).find("\nsql_preview_lines=0 preview_ends_with_rollback=false\n"),
            std::string::npos);
}

// Without its digest there is no set to name: the candidates are listed, but no identifier,
// approval sentence or SQL preview goes out.
TEST(CleanupPlanFromReadback, ADigestFailureLeavesNoPreviewAndNoEmptyId) {
  // One readback item with no provider call id and evidence readback_unavailable; the plan turns
  // it into one candidate, as the count below shows.
  CallsProviderReadbackReport readback;
  readback.header = header("calls provider-readback", true);
  providerReadbackItem it;
  it.call_id = "call-1";
  it.lead_id = "lead-1";
  it.phone_e164_masked = "+1******0123";
  it.local_status = "queued";
  it.evidence_state = "readback_unavailable";
  readback.items = {it};

  // The digest function given here fails on every call, so the plan has to be built without a set
  // identifier.
  const CallsCleanupPlanReport failed = cleanupPlanFromReadback(
      readback, [](std::string_view) -> Result<std::string> { return fail("SHA-256 unavailable: no libcrypto"); });
  // No preview is built, and the summary identifier stays empty rather than holding a made-up
  // value.
  EXPECT_FALSE(failed.sql_preview.has_value());
  EXPECT_EQ(failed.summary.cleanup_set_id, "");
  // The candidate is still counted and listed; only what depends on the identifier is withheld.
  EXPECT_EQ(failed.summary.cleanup_candidates, 1);
  ASSERT_TRUE(failed.items.has_value());
  EXPECT_EQ(failed.items->size(), 1u);
  // The failure reaches the reader as one header note wrapping the digest's error text.
  EXPECT_EQ(failed.header.notes,
            std::vector<std::string>{"cleanup set id could not be computed (SHA-256 unavailable: no libcrypto); no "
                                     "cleanup set or SQL preview can be built until it can"});
  // The header stays ready despite the failure, and the human line shows an empty set id and an
  // empty approval.
  EXPECT_TRUE(
      humanOf(failed, writeHumanCallsCleanupPlan)
          .starts_with("readiness=ready ready=true candidates=1 manual_review=0 cleanup_set_id= approval=\"\" "))
      << humanOf(failed, writeHumanCallsCleanupPlan);

  // With the default digest the same readback yields a preview.
  const CallsCleanupPlanReport ok = cleanupPlanFromReadback(readback);
  ASSERT_TRUE(ok.sql_preview.has_value());
  // For this one id the identifier is "cleanup-" plus the first 12 hex characters of the SHA-256
  // of "call-1".
  EXPECT_EQ(ok.summary.cleanup_set_id, "cleanup-" + sha256Hex("call-1").value().substr(0, 12));
  // Summary and preview carry one identifier, so the approval text can be matched against the
  // summary.
  EXPECT_EQ(ok.sql_preview->cleanup_set_id, ok.summary.cleanup_set_id);
  // Success adds no note.
  EXPECT_TRUE(ok.header.notes.empty());
}

}  // namespace
}  // namespace tl::ops
