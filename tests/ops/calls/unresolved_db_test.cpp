// calls unresolved against the private PostgreSQL server, with seeded rows: the newest active
// calls, their ages and staleness by the reading clock, their order, and a table the query cannot
// decode. The stale evidence list read from the same rows is held to the same order and boundary.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures.h"
#include "ops/calls/stale_evidence.h"
#include "ops/calls/unresolved.h"
#include "support/pg.h"

namespace tl::ops {
namespace {

using test::CallsDbTest;
using test::kLead;
using test::ownerExec;

// Makes the sessions opened from here on read the active rows through their partial index by
// updated_at, in its order, as the server does on a large table, instead of sorting a small one.
// The fixture resets the setting after each test.
void preferIndexPlans() {
  ownerExec(
      "DO $$ BEGIN "
      "EXECUTE format('ALTER DATABASE %I SET enable_seqscan = off', current_database()); "
      "EXECUTE format('ALTER DATABASE %I SET enable_bitmapscan = off', current_database()); "
      "END $$");
}

// Seeds one row into `table` changed at a fixed instant: `before` (an SQL interval) before
// 2000-01-01 00:00:00 UTC, the anchor of clockRelativeCalls.
void callAt(const std::string& table, const std::string& callId, const std::string& status, const std::string& before,
            const std::string& vapi = "NULL") {
  ownerExec("INSERT INTO " + table +
            " (lead_id, phone_e164, assistant_id, status, call_id, vapi_response, "
            "updated_at) VALUES ('" +
            std::string(kLead) + "', '+13105550123', 'asst-1', '" + status + "', '" + callId + "', " + vapi +
            ", timestamptz '2000-01-01 00:00:00+00' - interval '" + before + "')");
}

// Puts a view named sales_calls in front of the stored rows (renamed sales_calls_real) that moves
// every updated_at by the distance from the anchor to NOW() of the statement reading it: a row
// stored `before` the anchor reads as exactly that much older than the reading clock, however long
// the test takes between seeding and reading. Ages and the 30-minute boundary can then be checked
// to the microsecond. (The anchor distances stay within a day, so that no calendar arithmetic
// enters.) The fixture puts the table back after each test.
void clockRelativeCalls() {
  ownerExec(
      "ALTER TABLE sales_calls RENAME TO sales_calls_real; "
      "CREATE VIEW sales_calls AS SELECT id, lead_id, phone_e164, provider, assistant_id, campaign, voice, status, "
      "call_id, idempotency_key, vapi_request, vapi_response, created_at, "
      "NOW() + (updated_at - timestamptz '2000-01-01 00:00:00+00') AS updated_at FROM sales_calls_real");
}

TEST_F(CallsDbTest, UnresolvedListsTheNewest25AndCountsAll) {
  // 40 active rows, updated 1..40 hours ago except the ten newest (1..10 minutes ago).
  for (int i = 1; i <= 40; ++i) {
    const std::string ago = i <= 10 ? std::to_string(i) + " minutes" : std::to_string(i) + " hours";
    call("call-" + std::to_string(100 + i), i % 2 ? "queued" : "ringing", ago);
  }
  auto r = callsUnresolved(cli(), Context::background()).value();
  EXPECT_EQ(r.summary.total_unresolved, 40);
  EXPECT_EQ(r.summary.stale, 30);
  EXPECT_EQ(r.summary.returned, 25);
  ASSERT_EQ(r.items.size(), 25u);
  EXPECT_EQ(r.items.front().call_id, "call-101");
  EXPECT_EQ(r.items.back().call_id, "call-125");
  EXPECT_FALSE(r.items[9].stale);
  EXPECT_EQ(r.items[9].suggested_action, "wait for provider/event readback before classification");
  EXPECT_TRUE(r.items[10].stale);
  EXPECT_EQ(r.items[10].suggested_action, "provider readback, then classify stale queued call before new dialing");
  EXPECT_EQ(r.items[11].suggested_action, "provider readback, then reconcile final outcome before new dialing");
  EXPECT_EQ(r.items[0].phone_e164_masked, "+1******0123");
}

TEST_F(CallsDbTest, UnresolvedStalenessAgeAndProviderIds) {
  call("just-inside", "started", "29 minutes 58 seconds", R"('{"id":"p-1","callId":"p-2"}')");
  call("just-outside", "started", "30 minutes 2 seconds", R"('{"callId":"p-2"}')", "'usa-launch'");
  call("future", "in_progress", "-10 minutes", R"('{}')");
  call("done", "completed", "3 hours");
  auto r = callsUnresolved(cli(), Context::background()).value();
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[0].call_id, "future");
  EXPECT_EQ(r.items[0].age_minutes, 0);
  EXPECT_FALSE(r.items[0].stale);
  EXPECT_EQ(r.items[1].call_id, "just-inside");
  EXPECT_FALSE(r.items[1].stale);
  EXPECT_EQ(r.items[1].provider_call_id, "p-1");
  EXPECT_EQ(r.items[2].call_id, "just-outside");
  EXPECT_TRUE(r.items[2].stale);
  EXPECT_EQ(r.items[2].age_minutes, 30);
  EXPECT_EQ(r.items[2].provider_call_id, "p-2");
  EXPECT_EQ(r.items[2].campaign, "usa-launch");
  const std::string j = json::compact(toJson(r)).value();
  EXPECT_NE(j.find(R"({"call_id":"future","lead_id":")"), std::string::npos) << j;  // no provider id, no campaign
  EXPECT_NE(j.find(R"("statuses":["queued","started","ringing","in_progress"],"items":[)"), std::string::npos);
  EXPECT_NE(j.find(R"("summary":{"total_unresolved":3,"stale":1,"returned":3})"), std::string::npos) << j;
}

// Rows changed at the same instant come in call_id order, also where the cut after 25 rows falls
// among them; both lists agree and the counts cover every active row. The same whether the server
// sorts the rows or walks the index of the active rows.
TEST_F(CallsDbTest, TiesInUpdatedAtComeInCallIdOrder) {
  // Seeded out of order, so that neither the table's nor an index's physical order is call_id order.
  for (const char* id : {"a-3", "a-1", "a-2"}) callAt("sales_calls", id, "ringing", "1 minute");
  callAt("sales_calls", "a-0", "completed", "1 minute");
  std::vector<std::string> want = {"a-1", "a-2", "a-3"};
  for (int i = 2; i <= 18; ++i) {
    const std::string id = (i < 10 ? "b-0" : "b-") + std::to_string(i);
    callAt("sales_calls", id, i % 2 ? "queued" : "started", std::to_string(i) + " minutes");
    want.push_back(id);
  }
  for (const char* id : {"c-7", "c-2", "c-9", "c-0", "c-5", "c-3", "c-8", "c-1", "c-6", "c-4"}) {
    callAt("sales_calls", id, "in_progress", "30 minutes");
  }
  for (const char* id : {"c-0", "c-1", "c-2", "c-3", "c-4"}) want.push_back(id);
  events("c-1", 3);
  events("c-6", 1);
  std::vector<int64_t> wantCounts(25, 0);
  wantCounts[21] = 3;  // c-1

  for (const bool indexPlans : {false, true}) {
    SCOPED_TRACE(indexPlans ? "index plans" : "default plans");
    if (indexPlans) preferIndexPlans();
    auto u = callsUnresolved(cli(), Context::background()).value();
    std::vector<std::string> got;
    for (const auto& it : u.items) got.push_back(it.call_id);
    EXPECT_EQ(got, want);
    EXPECT_EQ(u.summary.total_unresolved, 30);
    EXPECT_EQ(u.summary.stale, 30);

    auto s = callsStaleEvidence(cli(), Context::background()).value();
    got.clear();
    std::vector<int64_t> counts;
    for (const auto& it : s.items) {
      got.push_back(it.call_id);
      counts.push_back(it.event_count);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(counts, wantCounts);
  }
}

// Ages and staleness by the clock of the reading statement: exactly 30 minutes is not stale, a
// microsecond more is; an age of 29.5 minutes rounds to 30; a row in the future is 0 minutes old.
// Duplicated call ids are listed once per row, each with the events of that call id counted once;
// a call without events counts 0.
TEST_F(CallsDbTest, StalenessBoundaryAndAgesByTheReadingClock) {
  clockRelativeCalls();
  const std::string t = "sales_calls_real";
  callAt(t, "future", "queued", "-10 minutes");
  callAt(t, "half-minute", "started", "29 minutes 30 seconds");
  callAt(t, "exactly-30m-b", "in_progress", "30 minutes");
  callAt(t, "exactly-30m", "ringing", "30 minutes");
  callAt(t, "past-30m", "queued", "30 minutes 0.000001 seconds");
  callAt(t, "dup", "started", "45 minutes", R"('{"status":"ringing"}')");
  callAt(t, "dup", "started", "45 minutes", R"('{"status":"ringing"}')");
  events("dup", 2);
  callAt(t, "no-events", "queued", "50 minutes");
  callAt(t, "done", "completed", "40 minutes");

  using Item = std::tuple<std::string, int64_t, bool>;
  auto u = callsUnresolved(cli(), Context::background()).value();
  std::vector<Item> got;
  for (const auto& it : u.items) got.emplace_back(it.call_id, it.age_minutes, it.stale);
  EXPECT_EQ(got, (std::vector<Item>{{"future", 0, false},
                                    {"half-minute", 30, false},
                                    {"exactly-30m", 30, false},
                                    {"exactly-30m-b", 30, false},
                                    {"past-30m", 30, true},
                                    {"dup", 45, true},
                                    {"dup", 45, true},
                                    {"no-events", 50, true}}));
  EXPECT_EQ(json::compact(toJson(u)["summary"]).value(), R"({"total_unresolved":8,"stale":4,"returned":8})");

  using Evidence = std::tuple<std::string, int64_t, std::string>;
  auto s = callsStaleEvidence(cli(), Context::background()).value();
  std::vector<Evidence> evidence;
  for (const auto& it : s.items) evidence.emplace_back(it.call_id, it.event_count, it.evidence_state);
  EXPECT_EQ(evidence, (std::vector<Evidence>{{"past-30m", 0, "needs_provider_readback"},
                                             {"dup", 2, "provider_still_open"},
                                             {"dup", 2, "provider_still_open"},
                                             {"no-events", 0, "needs_provider_readback"}}));
  EXPECT_EQ(
      json::compact(toJson(s)["summary"]).value(),
      R"({"total":4,"with_events":2,"with_vapi_response":2,"provider_still_open":2,"needs_provider_readback":2})");
}

TEST_F(CallsDbTest, WrongColumnTypeIsADecodingFailure) {
  ownerExec(
      "ALTER TABLE sales_calls RENAME TO sales_calls_real; "
      "CREATE TABLE sales_calls (lead_id bigint, phone_e164 text, campaign text, status text, call_id text, "
      "vapi_response jsonb, updated_at timestamptz); "
      "INSERT INTO sales_calls VALUES (42, '+13105550123', NULL, 'queued', 'c1', NULL, now() - interval '1 hour')");
  auto r = callsUnresolved(cli(), Context::background()).value();
  EXPECT_EQ(r.header.observability_readiness, "unknown");
  EXPECT_FALSE(r.header.observability_ready);
  EXPECT_EQ(r.header.notes, std::vector<std::string>{"failed to decode unresolved calls"});
  EXPECT_TRUE(r.items.empty());
  EXPECT_EQ(r.summary.total_unresolved, 0);
  auto stale = callsStaleEvidence(cli(), Context::background()).value();
  EXPECT_EQ(stale.header.notes, std::vector<std::string>{"failed to decode unresolved calls"});
  EXPECT_EQ(stale.next_safe_action, "restore call observability before stale evidence readout");
}

}  // namespace
}  // namespace tl::ops
