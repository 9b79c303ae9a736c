// calls cleanup-plan against the private PostgreSQL server, with seeded rows: the whole chain
// down to the plan, and the preview transaction run against the real tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "ops/calls/cleanup_plan.h"
#include "ops/calls/provider_readback.h"
#include "ops/calls/reconcile_plan.h"
#include "ops/calls/status.h"
#include "ops/calls/unresolved.h"
#include "support/fake_http.h"
#include "support/pg.h"

namespace tl::ops {
namespace {

using test::CallsDbTest;
using test::kLead;
using test::kUuidA;
using test::kUuidB;
using test::ownerExec;

// The whole chain with the voice provider answering from loopback.
TEST_F(CallsDbTest, ReadbackAndCleanupPlanAgainstAFakeProvider) {
  // The fake provider answers only kUuidA's path and gives 404 for everything else, so the
  // readback of kUuidB fails.
  test::FakeServer vapi([](const test::SeenRequest& req, httplib::Response& res) {
    if (req.target == std::string("/call/").append(kUuidA)) {
      res.set_content(R"({"id":"x","status":"ended","endedAt":"2025-01-01T00:00:00Z","messages":[{"role":"bot"}]})",
                      "application/json");
    } else {
      res.status = 404;
    }
  });
  setting("VAPI_API_KEY", "vapi-secret-key");
  // The trailing slashes on the base URL must not change the target, because the handler matches
  // /call/<id> exactly.
  setting("VAPI_BASE_URL", (vapi.url() + "//"));
  // Five active rows aged 40 to 70 minutes. Four of them appear in the readback below; this one,
  // with a stored terminal status, is not among them.
  call("terminal-stored", "queued", "40 minutes", R"('{"status":"completed"}')");
  call("read-me", "ringing", "50 minutes", std::string(R"('{"id":")") + kUuidA + R"(","status":"ringing"}')");
  call(kUuidB, "queued", "55 minutes");  // no stored id: the call id itself is a UUID
  // The stored call id is call-b'q, as the plan JSON and the preview lines show. The second quote
  // here is escaping.
  call("call-b''q", "queued", "60 minutes", R"('{"id":"mock-123"}')", "NULL", kLead, "+13105550188");
  call("call-a", "started", "70 minutes", "NULL", "NULL", kLead, "+13105550199");

  auto readback = callsProviderReadback(cli(), Context::background()).value();
  ASSERT_EQ(readback.items.size(), 4u);
  EXPECT_EQ(readback.items[0].evidence_state, "provider_terminal_mismatch");
  EXPECT_TRUE(readback.items[0].transcript_present);
  EXPECT_EQ(readback.items[1].provider_call_id, kUuidB);
  EXPECT_EQ(readback.items[1].evidence_state, "readback_error");
  EXPECT_EQ(readback.items[1].readback_error, "provider readback request failed: 404 Not Found");
  EXPECT_EQ(readback.items[2].evidence_state, "readback_unavailable");
  EXPECT_EQ(readback.items[3].evidence_state, "readback_unavailable");
  // errors counts the 404 and the two rows that cannot be read back, which makes 3 of 4.
  EXPECT_EQ(json::compact(toJson(readback)["summary"]).value(),
            R"({"total":4,"open":0,"terminal":0,"transcript_present":1,"errors":3})");
  const auto seen = vapi.requests();
  ASSERT_EQ(seen.size(), 2u);  // only UUIDs are ever sent
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer vapi-secret-key");

  // The two rows without a UUID provider id become cleanup candidates. The terminal mismatch and
  // the read error go to manual review.
  auto plan = callsCleanupPlan(cli(), Context::background()).value();
  EXPECT_EQ(plan.summary.total_readback_items, 4);
  EXPECT_EQ(plan.summary.cleanup_candidates, 2);
  EXPECT_EQ(plan.summary.manual_review, 2);
  const std::string j = json::compact(toJson(plan)).value();
  EXPECT_EQ(j.find("vapi-secret-key"), std::string::npos);
  EXPECT_NE(
      j.find(R"("items":[{"call_id":"call-b'q","provider_call_id":"mock-123","lead_id":")" + std::string(kLead) +
             R"(","phone_e164_masked":"+1******0188","local_status":"queued","evidence_state":)"
             R"("readback_unavailable","proposed_status":"cancelled","proposed_outcome":)"
             R"("local_artifact_no_provider_uuid","reason":"stale active row has missing/mock/non-UUID )"
             R"(provider_call_id, so provider readback cannot verify a real VAPI call","requires_approval":true},)"),
      std::string::npos)
      << j;
  ASSERT_TRUE(plan.sql_preview.has_value());
  const auto& lines = plan.sql_preview->transaction_lines;
  // Each candidate appears as (row id, call id), with any quote in the call id doubled. The
  // transaction ends with ROLLBACK.
  ASSERT_EQ(lines.size(), 26u);
  const auto rowId = [](const std::string& callId) {
    return test::ownerQuery("SELECT id FROM sales_calls WHERE call_id = " + sqlQuote(callId));
  };
  EXPECT_EQ(lines[4], "  ('" + rowId("call-a") + "', 'call-a'),");
  EXPECT_EQ(lines[5], "  ('" + rowId("call-b'q") + "', 'call-b''q')");
  EXPECT_EQ(lines.back(), "ROLLBACK;");
  EXPECT_EQ(plan.summary.candidate_status_counts, (std::map<std::string, int64_t>{{"queued", 1}, {"started", 1}}));

  // The preview is valid SQL against the real tables and changes nothing: it rolls back.
  std::string sql;
  for (const auto& l : lines) sql += l + "\n";
  // Every line runs, ROLLBACK included, so this must succeed against the real schema and leave all
  // five active rows and no events.
  ownerExec(sql);
  auto after = callsStatus(cli(), Context::background()).value();
  EXPECT_EQ(after.summary.active_call_count, 5);
  EXPECT_EQ(after.summary.total_events, 0);
}

// The preview, run as it stands up to its ROLLBACK, changes exactly the rows the plan lists, as
// many as its approval text counts, whether their call ids are shared with a live row, repeated,
// padded with blanks or blank.
TEST_F(CallsDbTest, ThePreviewChangesExactlyTheListedRows) {
  struct Row {
    std::string callId, status, ago;
  };
  struct Case {
    std::string name;
    std::vector<Row> rows;
    int listed;
    std::string after;  // every row's call id and status once the preview ran
  } cases[] = {
      {"ordinary ids",
       {{"call-1", "queued", "2 hours"}, {"call-2", "ringing", "3 hours"}},
       2,
       "'call-1':cancelled,'call-2':cancelled"},
      {"a live row shares the call id",
       {{"dup-1", "queued", "2 hours"}, {"dup-1", "in_progress", "0 minutes"}},
       1,
       "'dup-1':cancelled,'dup-1':in_progress"},
      {"two stale rows share the call id",
       {{"dup-2", "queued", "2 hours"}, {"dup-2", "ringing", "3 hours"}},
       2,
       "'dup-2':cancelled,'dup-2':cancelled"},
      {"padded and blank ids",
       {{"  call-padded  ", "queued", "2 hours"}, {"   ", "started", "3 hours"}},
       2,
       "'   ':cancelled,'  call-padded  ':cancelled"},
  };
  // Each case starts from empty tables. Rows are matched by row id, so a live row sharing a call
  // id keeps its status, and blank or padded ids keep their blanks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ownerExec("TRUNCATE sales_calls, sales_call_events");
    for (const auto& row : c.rows) call(row.callId, row.status, row.ago);

    const auto plan = callsCleanupPlan(cli(), Context::background()).value();
    EXPECT_EQ(plan.summary.cleanup_candidates, c.listed);
    ASSERT_TRUE(plan.sql_preview.has_value());
    const cleanupSQLPreview& p = *plan.sql_preview;
    EXPECT_EQ(p.candidate_count, c.listed);
    EXPECT_NE(p.approval_text.find(" of " + std::to_string(c.listed) + " stale call artifacts only"), std::string::npos)
        << p.approval_text;

    ASSERT_EQ(p.transaction_lines.back(), "ROLLBACK;");
    std::string sql;
    // Every line but the final ROLLBACK runs inside one session. The queries then see the changes
    // before the session's own ROLLBACK undoes them.
    for (size_t i = 0; i + 1 < p.transaction_lines.size(); ++i) sql += p.transaction_lines[i] + "\n";
    const auto got = test::ownerSession({
        sql,
        "SELECT count(*) FROM sales_calls WHERE status = 'cancelled'",
        "SELECT string_agg(format('%L:%s', call_id, status), ',' ORDER BY call_id, status) FROM sales_calls",
        "SELECT count(*) FROM sales_call_events WHERE outcome = 'local_artifact_no_provider_uuid'",
        "ROLLBACK",
    });
    ASSERT_EQ(got.size(), 5u);
    // The cancelled rows and the inserted events with the artifact outcome each number exactly as
    // many as were listed.
    EXPECT_EQ(got[1], std::to_string(c.listed));
    EXPECT_EQ(got[2], c.after);
    EXPECT_EQ(got[3], std::to_string(c.listed));
  }
  // Nothing stays changed.
  EXPECT_EQ(test::ownerQuery("SELECT count(*) FROM sales_calls WHERE status = 'cancelled'"), "0");
}

// A non-canonical DATABASE_NAME blocks the plan, which has no items and one note, and the --human
// form exits 2. A wrong password then makes each stage report a failed ping rather than fail the
// call.
TEST_F(CallsDbTest, UnconfirmedBindingAndUnreachableDatabaseFlowDownTheChain) {
  call("c1", "queued", "2 hours");
  cfg->DatabaseName = "tradeloom";
  auto plan = callsCleanupPlan(cli(), Context::background()).value();
  EXPECT_EQ(json::compact(toJson(plan)).value(),
            R"({"command":"calls cleanup-plan","observability_readiness":"blocked","observability_ready":false,)"
            R"("canonical_db_binding_confirmed":false,"live_calling_allowed":false,"call_create_enabled":false,)"
            R"("items":null,"summary":{"total_readback_items":0,"cleanup_candidates":0,"manual_review":0},)"
            R"("next_safe_action":"review cleanup candidates and apply explicit local DB reconciliation only with )"
            R"(human approval; no dialing","notes":["DATABASE_NAME must be the canonical operations database )"
            R"(\"staplebox\""]})");
  auto out = std::make_shared<StringWriter>();
  // Writers for standard output and standard error are captured, so the --human line can be
  // compared whole.
  CLI c = cli().WithDependencies(out, std::make_shared<StringWriter>());
  EXPECT_EQ(c.Run(Context::background(), {"calls", "cleanup-plan", "--human"}), 2);
  EXPECT_EQ(out->text,
            "readiness=blocked ready=false candidates=0 manual_review=0 cleanup_set_id= approval=\"\" "
            "next=review cleanup candidates and apply explicit local DB reconciliation only with human approval; no "
            "dialing\n");

  cfg->DatabaseName = "staplebox";
  cfg->DatabasePassword = "wrong";
  auto unresolved = callsUnresolved(cli(), Context::background()).value();
  EXPECT_EQ(unresolved.header.observability_readiness, "unknown");
  EXPECT_EQ(unresolved.header.notes, std::vector<std::string>{"database ping failed"});
  auto readback = callsProviderReadback(cli(), Context::background()).value();
  EXPECT_EQ(readback.next_safe_action, "restore call observability before provider readback");
  EXPECT_EQ(readback.header.notes, std::vector<std::string>{"database ping failed"});
  auto reconcile = callsReconcilePlan(cli(), Context::background()).value();
  EXPECT_EQ(reconcile.next_safe_action, "restore call observability before reconciliation");
  // The reconcile groups stay unset, not empty, when the database cannot be reached.
  EXPECT_FALSE(reconcile.groups.has_value());
}

}  // namespace
}  // namespace tl::ops
