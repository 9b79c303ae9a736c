// The call observability reports against the private PostgreSQL server, with seeded rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>

#include "ops/calls/cleanup_plan.h"
#include "ops/calls/detail.h"
#include "ops/calls/provider_readback.h"
#include "ops/calls/reconcile_plan.h"
#include "ops/calls/stale_evidence.h"
#include "ops/calls/status.h"
#include "ops/calls/unresolved.h"
#include "support/fake_http.h"
#include "support/pg.h"

namespace tl::ops {
namespace {

using test::ownerExec;

// Default lead id of seeded rows. kUuidA and kUuidB are UUID-shaped so that the readback tests can
// use them as provider call ids; only such ids reach the fake provider.
constexpr const char* kLead = "11111111-1111-4111-8111-111111111111";
constexpr const char* kUuidA = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr const char* kUuidB = "bbbbbbbb-0000-4000-8000-00000000000b";

// Empty call tables before each test; the tables restored after tests that hide or replace one.
class CallsDbTest : public ::testing::Test {
 protected:
  // SetUp fills this from the test database settings and leaves it empty when there are none.
  // TearDown checks it so that it touches only a configured database. Tests may edit it before
  // calling cli(), which copies it.
  std::optional<Config> cfg;
  // The runs' settings: the process's, without a voice provider unless a test names one.
  Settings::Map runSettings = [] {
    Settings::Map m = Settings::process()->all();
    m.erase("VAPI_API_KEY");
    m.erase("VAPI_BASE_URL");
    return m;
  }();

  // The restore runs before TRUNCATE. A run that ended before its TearDown can leave a view or a
  // narrowed table under the name sales_calls, and TRUNCATE would then hit that instead of the
  // stored rows.
  void SetUp() override {
    cfg = test::testDatabaseConfig();
    if (!cfg) {
      // With TL_REQUIRE_PG set, a missing database fails the test instead of skipping it, so such
      // a run cannot pass without reaching the server.
      if (std::getenv("TL_REQUIRE_PG") != nullptr) FAIL() << "TL_TEST_DATABASE_* not set";
      GTEST_SKIP() << "no test database (run through scripts/test.sh)";
    }
    restoreTables();
    plannerDefaults();
    ownerExec("TRUNCATE sales_calls, sales_call_events");
  }
  // The planner settings persist on the database and the renames persist in the schema, so both
  // are put back for the tests that follow.
  void TearDown() override {
    if (cfg) {
      restoreTables();
      plannerDefaults();
    }
  }
  // Makes the sessions opened from here on read the active rows through their partial index by
  // updated_at, in its order, as the server does on a large table, instead of sorting a small one.
  static void preferIndexPlans() {
    ownerExec(
        "DO $$ BEGIN "
        "EXECUTE format('ALTER DATABASE %I SET enable_seqscan = off', current_database()); "
        "EXECUTE format('ALTER DATABASE %I SET enable_bitmapscan = off', current_database()); "
        "END $$");
  }
  static void plannerDefaults() {
    // RESET removes the database-level values, so new sessions fall back to the server defaults.
    ownerExec(
        "DO $$ BEGIN "
        "EXECUTE format('ALTER DATABASE %I RESET enable_seqscan', current_database()); "
        "EXECUTE format('ALTER DATABASE %I RESET enable_bitmapscan', current_database()); "
        "END $$");
  }
  static void restoreTables() {
    // When sales_calls_real exists, whatever holds the name sales_calls is dropped: DROP VIEW if
    // pg_class marks it a view (from clockRelativeCalls), DROP TABLE otherwise (as
    // WrongColumnTypeIsADecodingFailure leaves it), because each DROP form fails on the other
    // kind. Then the stored table takes its name back. With nothing renamed, the block changes
    // nothing, so running it again has no effect.
    ownerExec(
        "DO $$ BEGIN "
        "IF to_regclass('public.sales_calls_real') IS NOT NULL THEN "
        "  IF EXISTS (SELECT 1 FROM pg_class WHERE oid = to_regclass('public.sales_calls') AND relkind = 'v') THEN "
        "    DROP VIEW public.sales_calls; "
        "  ELSE DROP TABLE IF EXISTS public.sales_calls; END IF; "
        "  ALTER TABLE public.sales_calls_real RENAME TO sales_calls; END IF; "
        "IF to_regclass('public.sales_call_events_hidden') IS NOT NULL THEN "
        "  ALTER TABLE public.sales_call_events_hidden RENAME TO sales_call_events; END IF; "
        "END $$");
  }

  // A setting of the runs' settings (as a .env file would give it); a secret among them is
  // remembered for redaction, as a run's loading does.
  void setting(const std::string& name, const std::string& value) {
    // Only CLIs built by later cli() calls see the change, since each copies the map when it is
    // built.
    runSettings[name] = value;
    rememberSecrets(Settings(runSettings));
  }
  CLI cli() const {
    CLI c = New().WithDependencies(std::make_shared<StringWriter>(), std::make_shared<StringWriter>());
    // The copy is taken now, so later edits to cfg reach only CLIs built after them;
    // UnconfirmedBindingAndUnreachableDatabaseFlowDownTheChain relies on this.
    Config copy = *cfg;
    copy.settings = std::make_shared<const Settings>(runSettings);
    // Each load hands out a fresh Config made from the copy, so a command that alters its Config
    // does not change the next load.
    c.loadConfig = [copy]() -> Result<std::shared_ptr<Config>> { return std::make_shared<Config>(copy); };
    return c;
  }
  // Seeds one call row; `ago` is an SQL interval before now, `vapi` an SQL jsonb expression.
  static void call(const std::string& callId, const std::string& status, const std::string& ago,
                   const std::string& vapi = "NULL", const std::string& campaign = "NULL",
                   const std::string& lead = kLead, const std::string& phone = "+13105550123") {
    // Only callId, status, lead and phone are placed inside quotes. campaign and vapi go in as raw
    // SQL, so callers pass "NULL" or a quoted literal such as "'usa-launch'". Nothing is escaped:
    // a quote in a call id must come doubled, so "call-b''q" stores call-b'q. A negative ago such
    // as "-10 minutes" dates the row in the future.
    ownerExec(
        "INSERT INTO sales_calls (lead_id, phone_e164, assistant_id, campaign, status, call_id, vapi_response, "
        "updated_at) VALUES ('" +
        lead + "', '" + phone + "', 'asst-1', " + campaign + ", '" + status + "', '" + callId + "', " + vapi +
        ", now() - interval '" + ago + "')");
  }
  // Seeds one row into `table` changed at a fixed instant: `before` (an SQL interval) before
  // 2000-01-01 00:00:00 UTC, the anchor of clockRelativeCalls.
  static void callAt(const std::string& table, const std::string& callId, const std::string& status,
                     const std::string& before, const std::string& vapi = "NULL") {
    // The table is a parameter so that rows can go under the clockRelativeCalls view. The view's
    // updated_at is computed, so an insert that sets updated_at must target sales_calls_real.
    // Written straight into sales_calls, such a row lies long in the past and is stale whatever
    // before says.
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
  // enters.)
  static void clockRelativeCalls() {
    // The view lists the stored columns by name and rewrites only updated_at. A row stored 30
    // minutes before the anchor reads as NOW() minus 30 minutes. NOW() is fixed for the whole
    // transaction, so a reading query that compares against its own now() sees exactly the seeded
    // distance.
    ownerExec(
        "ALTER TABLE sales_calls RENAME TO sales_calls_real; "
        "CREATE VIEW sales_calls AS SELECT id, lead_id, phone_e164, provider, assistant_id, campaign, voice, status, "
        "call_id, idempotency_key, vapi_request, vapi_response, created_at, "
        "NOW() + (updated_at - timestamptz '2000-01-01 00:00:00+00') AS updated_at FROM sales_calls_real");
  }
  static void events(const std::string& callId, int n) {
    // generate_series makes n identical note events for the call id in one statement; with n of 0,
    // none are added.
    ownerExec("INSERT INTO sales_call_events (call_id, outcome) SELECT '" + callId +
              "', 'note' FROM generate_series(1, " + std::to_string(n) + ")");
  }
};

TEST_F(CallsDbTest, StatusCountsEveryStatusAndAsksForCleanupWhenActive) {
  // On empty tables each of the seven known statuses is still listed with 0, in key order, and the
  // summary carries its own no-dial next action.
  auto empty = callsStatus(cli(), Context::background()).value();
  EXPECT_EQ(
      json::compact(toJson(empty)).value(),
      R"({"command":"calls status","observability_readiness":"ready","observability_ready":true,)"
      R"("canonical_db_binding_confirmed":true,"live_calling_allowed":false,)"
      R"("live_calling_gate":"requires explicit human approval","call_create_enabled":false,)"
      R"("tables":{"sales_calls":true,"sales_call_events":true,"available":true},)"
      R"("counts_by_status":{"cancelled":0,"completed":0,"failed":0,"in_progress":0,"queued":0,"ringing":0,)"
      R"("started":0},"summary":{"total_calls":0,"total_events":0,"active_call_count":0,"cleanup_required":false,)"
      R"("next_safe_action":"keep no-dial mode until sales go-no-go and explicit human approval allow a call"}})");

  call("c1", "ringing", "1 minute");
  // voicemail_pending is not a known status. It gets its own count and appears in key order in the
  // human line, but it is not counted as active, unlike the one-minute-old ringing row. So the
  // active count is 1 and cleanup is required.
  call("c2", "voicemail_pending", "1 minute");
  call("c3", "completed", "1 day");
  events("c3", 2);
  auto r = callsStatus(cli(), Context::background()).value();
  EXPECT_EQ(r.summary.total_calls, 3);
  EXPECT_EQ(r.summary.total_events, 2);
  EXPECT_EQ(r.summary.active_call_count, 1);
  EXPECT_TRUE(r.summary.cleanup_required);
  EXPECT_EQ(r.counts_by_status.at("voicemail_pending"), 1);
  StringWriter w;
  writeHumanCallsStatus(w, r);
  // Here next is quoted and asks for the cleanup plan, because an active call exists.
  EXPECT_EQ(w.text,
            "readiness=ready ready=true canonical_db=true tables=true active_calls=1 cleanup_required=true "
            "calls=[cancelled=0,completed=1,failed=0,in_progress=0,queued=0,ringing=1,started=0,voicemail_pending=1] "
            "events=2 next=\"run tradeloom calls cleanup-plan and apply only the exact approved local cleanup before "
            "any new readiness check; no dialing\"\n");
}

TEST_F(CallsDbTest, MissingEventsTableBlocksTheWholeChain) {
  call("c1", "queued", "2 hours");
  // Renaming hides the events table without losing its rows, and restoreTables renames it back.
  ownerExec("ALTER TABLE sales_call_events RENAME TO sales_call_events_hidden");
  auto status = callsStatus(cli(), Context::background()).value();
  // With a table missing, nothing is counted. The seeded queued row is absent from total_calls,
  // counts_by_status is left out, and the summary has no next action. Readiness is blocked while
  // the binding stays confirmed.
  EXPECT_EQ(json::compact(toJson(status)).value(),
            R"({"command":"calls status","observability_readiness":"blocked","observability_ready":false,)"
            R"("canonical_db_binding_confirmed":true,"live_calling_allowed":false,)"
            R"("live_calling_gate":"requires explicit human approval","call_create_enabled":false,)"
            R"("tables":{"sales_calls":true,"sales_call_events":false,"available":false},)"
            R"("summary":{"total_calls":0,"total_events":0,"active_call_count":0,"cleanup_required":false},)"
            R"("notes":["one or more sales tables are unavailable"]})");
  // The cleanup plan and the stale evidence readout inherit the blocked state and its note instead
  // of reading rows. The plan's items stay unset.
  auto plan = callsCleanupPlan(cli(), Context::background()).value();
  EXPECT_EQ(plan.header.observability_readiness, "blocked");
  EXPECT_EQ(plan.header.notes, std::vector<std::string>{"one or more sales tables are unavailable"});
  EXPECT_FALSE(plan.items.has_value());
  auto stale = callsStaleEvidence(cli(), Context::background()).value();
  EXPECT_EQ(stale.next_safe_action, "restore call observability before stale evidence readout");
}

TEST_F(CallsDbTest, UnresolvedListsTheNewest25AndCountsAll) {
  // 40 active rows, updated 1..40 hours ago except the ten newest (1..10 minutes ago).
  for (int i = 1; i <= 40; ++i) {
    // Rows 1 to 10 are minutes old and so fresh. Rows 11 to 40 are hours old and stale, which
    // gives the 30 stale rows expected. Odd rows are queued, even rows ringing.
    const std::string ago = i <= 10 ? std::to_string(i) + " minutes" : std::to_string(i) + " hours";
    call("call-" + std::to_string(100 + i), i % 2 ? "queued" : "ringing", ago);
  }
  // Newest first, the list holds call-101 to call-125: the ten fresh rows, then the fifteen newest
  // stale ones. Both counts still cover all 40 rows.
  auto r = callsUnresolved(cli(), Context::background()).value();
  EXPECT_EQ(r.summary.total_unresolved, 40);
  EXPECT_EQ(r.summary.stale, 30);
  EXPECT_EQ(r.summary.returned, 25);
  ASSERT_EQ(r.items.size(), 25u);
  EXPECT_EQ(r.items.front().call_id, "call-101");
  EXPECT_EQ(r.items.back().call_id, "call-125");
  // items[9] is call-110, ten minutes old. items[10] is call-111, the first stale row, and queued.
  // items[11] is call-112, stale and ringing. So the suggested action follows staleness first,
  // then status.
  EXPECT_FALSE(r.items[9].stale);
  EXPECT_EQ(r.items[9].suggested_action, "wait for provider/event readback before classification");
  EXPECT_TRUE(r.items[10].stale);
  EXPECT_EQ(r.items[10].suggested_action, "provider readback, then classify stale queued call before new dialing");
  EXPECT_EQ(r.items[11].suggested_action, "provider readback, then reconcile final outcome before new dialing");
  // The mask keeps the first two and last four characters of +13105550123 and hides the six
  // between them.
  EXPECT_EQ(r.items[0].phone_e164_masked, "+1******0123");
}

TEST_F(CallsDbTest, UnresolvedStalenessAgeAndProviderIds) {
  // Two seconds either side of the 30-minute limit leave room for the time between seeding and
  // reading. The exact boundary is tested by the reading clock in
  // StalenessBoundaryAndAgesByTheReadingClock.
  call("just-inside", "started", "29 minutes 58 seconds", R"('{"id":"p-1","callId":"p-2"}')");
  call("just-outside", "started", "30 minutes 2 seconds", R"('{"callId":"p-2"}')", "'usa-launch'");
  // A row dated ten minutes ahead sorts first as the newest and has age 0.
  call("future", "in_progress", "-10 minutes", R"('{}')");
  call("done", "completed", "3 hours");
  auto r = callsUnresolved(cli(), Context::background()).value();
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[0].call_id, "future");
  EXPECT_EQ(r.items[0].age_minutes, 0);
  EXPECT_FALSE(r.items[0].stale);
  EXPECT_EQ(r.items[1].call_id, "just-inside");
  EXPECT_FALSE(r.items[1].stale);
  // When both id and callId are stored, the provider call id comes from id. just-outside stores
  // only callId, so p-2 is used.
  EXPECT_EQ(r.items[1].provider_call_id, "p-1");
  EXPECT_EQ(r.items[2].call_id, "just-outside");
  EXPECT_TRUE(r.items[2].stale);
  EXPECT_EQ(r.items[2].age_minutes, 30);
  EXPECT_EQ(r.items[2].provider_call_id, "p-2");
  EXPECT_EQ(r.items[2].campaign, "usa-launch");
  const std::string j = json::compact(toJson(r)).value();
  // lead_id straight after call_id shows that an item without a provider id or campaign omits both
  // keys instead of writing empty strings.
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
  // a-0 shares the a-rows' instant but is completed, so the tie does not bring it into the lists.
  callAt("sales_calls", "a-0", "completed", "1 minute");
  std::vector<std::string> want = {"a-1", "a-2", "a-3"};
  // b-02 to b-18 are seeded 2 to 18 minutes before the anchor, so they follow the a-rows one by
  // one, and the zero below 10 makes their ids sort in number order as well. Statuses alternate
  // between queued and started. On the stored table every row lies before the anchor, so all are
  // stale.
  for (int i = 2; i <= 18; ++i) {
    const std::string id = (i < 10 ? "b-0" : "b-") + std::to_string(i);
    callAt("sales_calls", id, i % 2 ? "queued" : "started", std::to_string(i) + " minutes");
    want.push_back(id);
  }
  // Ten c-rows share an instant 30 minutes before the anchor and are seeded scrambled. With 3
  // a-rows and 17 b-rows ahead of them, the cut after 25 falls after c-4: only c-0 to c-4 are
  // listed, while all 30 rows are counted.
  for (const char* id : {"c-7", "c-2", "c-9", "c-0", "c-5", "c-3", "c-8", "c-1", "c-6", "c-4"}) {
    callAt("sales_calls", id, "in_progress", "30 minutes");
  }
  for (const char* id : {"c-0", "c-1", "c-2", "c-3", "c-4"}) want.push_back(id);
  events("c-1", 3);
  // c-6 has an event but falls beyond the cut, so its count never shows. c-1 sits at position 21:
  // 3 a-rows, 17 b-rows, then c-0.
  events("c-6", 1);
  std::vector<int64_t> wantCounts(25, 0);
  wantCounts[21] = 3;  // c-1

  // The same expectations must hold in both passes. The second pass runs after preferIndexPlans,
  // so the rows arrive by the index instead of being sorted.
  for (const bool indexPlans : {false, true}) {
    SCOPED_TRACE(indexPlans ? "index plans" : "default plans");
    if (indexPlans) preferIndexPlans();
    auto u = callsUnresolved(cli(), Context::background()).value();
    std::vector<std::string> got;
    for (const auto& it : u.items) got.push_back(it.call_id);
    EXPECT_EQ(got, want);
    EXPECT_EQ(u.summary.total_unresolved, 30);
    EXPECT_EQ(u.summary.stale, 30);

    // The stale evidence readout lists the same 25 rows in the same order, each with its own event
    // count.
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
  // From here on, sales_calls reads through the clock-relative view, so the ages below are exact;
  // rows are written to the stored table t.
  clockRelativeCalls();
  const std::string t = "sales_calls_real";
  callAt(t, "future", "queued", "-10 minutes");
  // 29.5 minutes gives age 30, so the age is rounded, not cut down, while staleness still uses the
  // exact distance.
  callAt(t, "half-minute", "started", "29 minutes 30 seconds");
  // Two rows exactly at the limit are not stale. Tied in time, they come in call_id order,
  // exactly-30m before exactly-30m-b.
  callAt(t, "exactly-30m-b", "in_progress", "30 minutes");
  callAt(t, "exactly-30m", "ringing", "30 minutes");
  // One microsecond past the limit, the smallest step a timestamptz holds, makes the row stale
  // while its age still reads 30.
  callAt(t, "past-30m", "queued", "30 minutes 0.000001 seconds");
  // Two rows share one call id, and that id has two events. Each row is listed, and in the
  // evidence readout each counts the two events once.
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
  // The stale rows are past-30m, both dup rows and no-events; future, half-minute and the two rows
  // at the limit are not stale.
  EXPECT_EQ(json::compact(toJson(u)["summary"]).value(), R"({"total_unresolved":8,"stale":4,"returned":8})");

  using Evidence = std::tuple<std::string, int64_t, std::string>;
  auto s = callsStaleEvidence(cli(), Context::background()).value();
  std::vector<Evidence> evidence;
  for (const auto& it : s.items) evidence.emplace_back(it.call_id, it.event_count, it.evidence_state);
  // Only the four stale rows appear, in the same order. A stored status of ringing leaves the dup
  // rows provider_still_open. Rows with neither a stored response nor events need a provider
  // readback.
  EXPECT_EQ(evidence, (std::vector<Evidence>{{"past-30m", 0, "needs_provider_readback"},
                                             {"dup", 2, "provider_still_open"},
                                             {"dup", 2, "provider_still_open"},
                                             {"no-events", 0, "needs_provider_readback"}}));
  // with_events and with_vapi_response count rows, so each dup row adds to both.
  EXPECT_EQ(
      json::compact(toJson(s)["summary"]).value(),
      R"({"total":4,"with_events":2,"with_vapi_response":2,"provider_still_open":2,"needs_provider_readback":2})");
}

TEST_F(CallsDbTest, WrongColumnTypeIsADecodingFailure) {
  // sales_calls is swapped for a table whose lead_id is bigint. The read then fails while
  // decoding, and the report becomes unknown with no items and zero counts. TearDown removes the
  // table with DROP TABLE and renames the stored one back.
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
  // The stale evidence readout carries the same note and asks to restore observability.
  auto stale = callsStaleEvidence(cli(), Context::background()).value();
  EXPECT_EQ(stale.header.notes, std::vector<std::string>{"failed to decode unresolved calls"});
  EXPECT_EQ(stale.next_safe_action, "restore call observability before stale evidence readout");
}

TEST_F(CallsDbTest, CallDetailByTrimmedIdAsAParameter) {
  // Every column is given, so the detail can be checked field by field, including a created_at
  // with a fraction of a second.
  ownerExec(
      "INSERT INTO sales_calls (id, lead_id, phone_e164, provider, assistant_id, campaign, voice, status, call_id, "
      "idempotency_key, vapi_request, vapi_response, created_at, updated_at) VALUES ('" +
      std::string(kUuidA) + "', '" + kLead +
      "', '+13105550123', 'vapi', 'asst-1', 'ca-pilot', 'tessa', 'ringing', 'call-1', 'idem-1', '{}', '{}', "
      "'2025-03-04 05:06:07.5+00', '2025-03-04 05:16:07+00')");
  events("call-1", 3);
  // The id is trimmed before the lookup, and the reported call_id is the trimmed one. The stored
  // request and response appear only as present flags, so the two empty JSON objects count as
  // present. Half a second is written as .5, and a whole second gets no fraction.
  auto r = callsGet(cli(), Context::background(), "  call-1 ").value();
  EXPECT_EQ(json::compact(toJson(r)).value(),
            R"({"command":"calls get","call_id":"call-1","observability_readiness":"ready","observability_ready":true,)"
            R"("canonical_db_binding_confirmed":true,"live_calling_allowed":false,)"
            R"("live_calling_gate":"requires explicit human approval","call_create_enabled":false,"found":true,)"
            R"("call":{"id":"aaaaaaaa-0000-4000-8000-00000000000a","lead_id":"11111111-1111-4111-8111-111111111111",)"
            R"("phone_e164":"+13105550123","provider":"vapi","assistant_id":"asst-1","campaign":"ca-pilot",)"
            R"("voice":"tessa","status":"ringing","call_id":"call-1","idempotency_key":"idem-1",)"
            R"("vapi_request_present":true,"vapi_response_present":true,"created_at":"2025-03-04T05:06:07.5Z",)"
            R"("updated_at":"2025-03-04T05:16:07Z"},"summary":{"event_count":3}})");

  call("bare", "queued", "1 minute");
  // Both JSON columns are NULL, so both flags are false, and the NULL idempotency_key is left out
  // of the object.
  auto bare = callsGet(cli(), Context::background(), "bare").value();
  const std::string j = json::compact(toJson(bare)).value();
  EXPECT_NE(j.find(R"("status":"queued","call_id":"bare","vapi_request_present":false,"vapi_response_present":false)"),
            std::string::npos)
      << j;

  // A missing call is not a failure. Readiness stays ready, found is false, and the call object
  // has empty strings and zero times, with its optional fields left out.
  auto missing = callsGet(cli(), Context::background(), "nope").value();
  EXPECT_EQ(json::compact(toJson(missing)).value(),
            R"({"command":"calls get","call_id":"nope","observability_readiness":"ready","observability_ready":true,)"
            R"("canonical_db_binding_confirmed":true,"live_calling_allowed":false,)"
            R"("live_calling_gate":"requires explicit human approval","call_create_enabled":false,"found":false,)"
            R"("call":{"id":"","lead_id":"","phone_e164":"","provider":"","assistant_id":"","status":"","call_id":"",)"
            R"("vapi_request_present":false,"vapi_response_present":false,"created_at":"0001-01-01T00:00:00Z",)"
            R"("updated_at":"0001-01-01T00:00:00Z"},"summary":{"event_count":0},"notes":["call not found"]})");

  // An id that trims to nothing blocks the report with its own note.
  auto blank = callsGet(cli(), Context::background(), "   ").value();
  EXPECT_EQ(blank.header.observability_readiness, "blocked");
  EXPECT_EQ(blank.header.notes, std::vector<std::string>{"call_id is required"});
}

TEST_F(CallsDbTest, HostileCallIdsStayData) {
  // The id mixes a quote, a comment marker, markup characters and 5000 more bytes, and ends in two
  // bytes that are not valid UTF-8.
  const std::string hostile = "x'; DELETE FROM sales_calls; --\"\\<b>&" + std::string(5000, 'z') + "\xff\xfe";
  call("c1", "queued", "1 minute");
  auto r = callsGet(cli(), Context::background(), hostile);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // PostgreSQL refuses the invalid UTF-8 parameter: a failed read, never a changed statement.
  EXPECT_EQ(r->header.observability_readiness, "unknown");
  EXPECT_EQ(r->header.notes, std::vector<std::string>{"failed to fetch sales call"});
  // Without its last two bytes the id is valid UTF-8, so the lookup runs and finds nothing.
  const std::string validHostile = hostile.substr(0, hostile.size() - 2);
  auto valid = callsGet(cli(), Context::background(), validHostile).value();
  EXPECT_FALSE(valid.found);
  EXPECT_EQ(valid.header.notes, std::vector<std::string>{"call not found"});
  const std::string j = json::compact(toJson(valid)).value();
  EXPECT_NE(j.find(R"(\"\\\u003cb\u003e\u0026)"), std::string::npos) << j.substr(0, 120);
  // The seeded row is still there, so the DELETE inside the id never ran.
  EXPECT_EQ(callsStatus(cli(), Context::background()).value().summary.total_calls, 1);
}

TEST_F(CallsDbTest, DuplicatedCallIdsShowOneRow) {
  call("dup", "queued", "2 hours");
  call("dup", "ringing", "3 hours");
  events("dup", 2);
  // Two rows share the call id. The detail shows one of them, with no fixed choice, so either
  // status is accepted, and it counts the id's two events once.
  auto r = callsGet(cli(), Context::background(), "dup").value();
  EXPECT_TRUE(r.found);
  EXPECT_TRUE(r.call.status == "queued" || r.call.status == "ringing");
  EXPECT_EQ(r.event_count, 2);
  // The stale evidence readout instead lists both rows, each with the same two events.
  auto stale = callsStaleEvidence(cli(), Context::background()).value();
  ASSERT_EQ(stale.items.size(), 2u);
  EXPECT_EQ(stale.items[0].event_count, 2);
  EXPECT_EQ(stale.items[1].event_count, 2);
}

TEST_F(CallsDbTest, StaleEvidenceClassifiesStoredResponsesAndEvents) {
  // fresh is 20 minutes old, so it is not stale and stays out; the other five come newest first.
  call("fresh", "queued", "20 minutes");
  // A stored endedReason makes the row provider_terminal although its stored status is queued.
  call("terminal", "queued", "40 minutes", R"('{"id":"x","status":"queued","endedReason":"customer-ended-call"}')");
  // The stored status reads as open despite its blanks and capitals.
  call("open", "ringing", "50 minutes", R"('{"id":"p","status":" In_Progress "}')");
  call("partial", "queued", "60 minutes", R"('{"status":"in-progress"}')");  // the provider's own word
  // Without a stored response, one event is enough for partial_local_evidence; with neither, the
  // row needs a provider readback.
  call("events-only", "started", "70 minutes");
  events("events-only", 1);
  call("nothing", "queued", "80 minutes");
  auto r = callsStaleEvidence(cli(), Context::background()).value();
  ASSERT_EQ(r.items.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> want = {{"terminal", "provider_terminal"},
                                                                 {"open", "provider_still_open"},
                                                                 {"partial", "provider_still_open"},
                                                                 {"events-only", "partial_local_evidence"},
                                                                 {"nothing", "needs_provider_readback"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.items[i].call_id, want[i].first);
    EXPECT_EQ(r.items[i].evidence_state, want[i].second) << want[i].first;
  }
  // with_vapi_response counts the three rows with a stored response; with_events counts only
  // events-only.
  EXPECT_EQ(
      json::compact(toJson(r)["summary"]).value(),
      R"({"total":5,"with_events":1,"with_vapi_response":3,"provider_still_open":2,"needs_provider_readback":1})");
  EXPECT_EQ(r.items[0].stored_ended_reason, "customer-ended-call");
  StringWriter w;
  writeHumanCallsStaleEvidence(w, r);
  EXPECT_EQ(w.text,
            "readiness=ready ready=true total=5 provider_still_open=2 needs_provider_readback=1 next=use provider "
            "readback for missing/still-open evidence, then document final local outcomes before new dialing\n");
}

// The whole chain with the voice provider answering from loopback.
TEST_F(CallsDbTest, ReadbackAndCleanupPlanAgainstAFakeProvider) {
  // The fake provider knows only kUuidA's call, which it reports as ended with one message; any
  // other path gets 404.
  test::FakeServer vapi([](const test::SeenRequest& req, httplib::Response& res) {
    if (req.target == std::string("/call/").append(kUuidA)) {
      res.set_content(R"({"id":"x","status":"ended","endedAt":"2025-01-01T00:00:00Z","messages":[{"role":"bot"}]})",
                      "application/json");
    } else {
      res.status = 404;
    }
  });
  setting("VAPI_API_KEY", "vapi-secret-key");
  // The base URL ends in extra slashes. The handler matches the target exactly, so read-me's
  // terminal answer shows the slashes were dropped when the path was joined.
  setting("VAPI_BASE_URL", (vapi.url() + "//"));
  // terminal-stored's stored response is already completed, and the row is not among the four
  // readback items.
  call("terminal-stored", "queued", "40 minutes", R"('{"status":"completed"}')");
  call("read-me", "ringing", "50 minutes", std::string(R"('{"id":")") + kUuidA + R"(","status":"ringing"}')");
  // With no stored response, a call id that is itself a UUID serves as the provider id, so kUuidB
  // is requested and gets 404.
  call(kUuidB, "queued", "55 minutes");  // no stored id: the call id itself is a UUID
  // A mock id, and on the next row no id at all, are not UUIDs. These two rows are never requested
  // and read as readback_unavailable. The doubled quote stores call-b'q.
  call("call-b''q", "queued", "60 minutes", R"('{"id":"mock-123"}')", "NULL", kLead, "+13105550188");
  call("call-a", "started", "70 minutes", "NULL", "NULL", kLead, "+13105550199");

  auto readback = callsProviderReadback(cli(), Context::background()).value();
  ASSERT_EQ(readback.items.size(), 4u);
  // read-me is ringing locally but ended at the provider, which gives the mismatch; its messages
  // count as a transcript.
  EXPECT_EQ(readback.items[0].evidence_state, "provider_terminal_mismatch");
  EXPECT_TRUE(readback.items[0].transcript_present);
  EXPECT_EQ(readback.items[1].provider_call_id, kUuidB);
  EXPECT_EQ(readback.items[1].evidence_state, "readback_error");
  EXPECT_EQ(readback.items[1].readback_error, "provider readback request failed: 404 Not Found");
  EXPECT_EQ(readback.items[2].evidence_state, "readback_unavailable");
  EXPECT_EQ(readback.items[3].evidence_state, "readback_unavailable");
  // The 404 and the two unavailable items all count as errors; the mismatch counts as neither open
  // nor terminal.
  EXPECT_EQ(json::compact(toJson(readback)["summary"]).value(),
            R"({"total":4,"open":0,"terminal":0,"transcript_present":1,"errors":3})");
  const auto seen = vapi.requests();
  // The two requests are for kUuidA and kUuidB, each sending the key as a bearer token.
  ASSERT_EQ(seen.size(), 2u);  // only UUIDs are ever sent
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer vapi-secret-key");

  auto plan = callsCleanupPlan(cli(), Context::background()).value();
  // The two rows without a provider UUID become cleanup candidates, proposed as cancelled with
  // approval required. The other two readback items go to manual review.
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
  ASSERT_EQ(lines.size(), 26u);
  const auto rowId = [](const std::string& callId) {
    return test::ownerQuery("SELECT id FROM sales_calls WHERE call_id = " + sqlQuote(callId));
  };
  // Each VALUES pair holds a candidate's row id and call id. call-a's pair comes first, the last
  // pair has no comma, and the quote in call-b'q is doubled again for SQL.
  EXPECT_EQ(lines[4], "  ('" + rowId("call-a") + "', 'call-a'),");
  EXPECT_EQ(lines[5], "  ('" + rowId("call-b'q") + "', 'call-b''q')");
  EXPECT_EQ(lines.back(), "ROLLBACK;");
  // Candidates are counted by local status: call-b'q is queued and call-a started.
  EXPECT_EQ(plan.summary.candidate_status_counts, (std::map<std::string, int64_t>{{"queued", 1}, {"started", 1}}));

  // The preview is valid SQL against the real tables and changes nothing: it rolls back.
  std::string sql;
  for (const auto& l : lines) sql += l + "\n";
  // Running every line, ROLLBACK included, must succeed and leave all five rows active with no
  // events written.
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
    // listed is how many rows the plan must list, the approval text must count and the preview
    // must cancel.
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
  // Across the cases: a fresh in_progress row that shares a stale row's call id keeps its status,
  // so the preview changes rows, not every row with the call id. Both stale rows of a shared id
  // are cancelled. Padded and blank ids are matched as stored, not trimmed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs empty tables, and the fixture empties them only once per test.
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
    // Every line except the final ROLLBACK runs in one session, which then reads the results and
    // rolls back, so the changes are seen without being kept.
    for (size_t i = 0; i + 1 < p.transaction_lines.size(); ++i) sql += p.transaction_lines[i] + "\n";
    const auto got = test::ownerSession({
        sql,
        "SELECT count(*) FROM sales_calls WHERE status = 'cancelled'",
        "SELECT string_agg(format('%L:%s', call_id, status), ',' ORDER BY call_id, status) FROM sales_calls",
        "SELECT count(*) FROM sales_call_events WHERE outcome = 'local_artifact_no_provider_uuid'",
        "ROLLBACK",
    });
    ASSERT_EQ(got.size(), 5u);
    // The preview must cancel exactly listed rows and add one local_artifact_no_provider_uuid
    // event for each.
    EXPECT_EQ(got[1], std::to_string(c.listed));
    EXPECT_EQ(got[2], c.after);
    EXPECT_EQ(got[3], std::to_string(c.listed));
  }
  // Nothing stays changed.
  EXPECT_EQ(test::ownerQuery("SELECT count(*) FROM sales_calls WHERE status = 'cancelled'"), "0");
}

// The provider reports an active call as "in-progress": it reads as open, and the item keeps the
// provider's word.
TEST_F(CallsDbTest, TheProvidersInProgressReadsAsOpen) {
  // Every request gets the provider's hyphenated in-progress, whatever the path.
  test::FakeServer vapi([](const test::SeenRequest&, httplib::Response& res) {
    res.set_content(R"({"status":"in-progress","startedAt":"2025-01-01T00:00:00Z"})", "application/json");
  });
  setting("VAPI_API_KEY", "vapi-secret-key");
  setting("VAPI_BASE_URL", vapi.url());
  call("read-me", "ringing", "50 minutes", std::string(R"('{"id":")") + kUuidA + R"("}')");
  auto r = callsProviderReadback(cli(), Context::background()).value();
  ASSERT_EQ(r.items.size(), 1u);
  // The item keeps the provider's status text as sent, while the evidence state and the open count
  // treat it as still open.
  EXPECT_EQ(r.items[0].provider_status, "in-progress");
  EXPECT_EQ(r.items[0].evidence_state, "provider_still_open");
  EXPECT_EQ(r.summary.open, 1);
}

// A provider that echoes what it was sent, and more: no configured secret (the provider key, the
// database password, the commerce API key) reaches any output of the command, a reply's text is
// bounded, and it is escaped so that it cannot break a line.
TEST_F(CallsDbTest, AProviderReplyIsBoundedEscapedAndCarriesNoSecret) {
  const std::string vapiKey = "vapi-key-0123456789abcdef", dbPassword = "db-pass&word-0123",
                    apiKey = "tl_live_0123456789abcdef";
  // The 401 reply echoes the provider key inside a header's text, then adds CR LF, a terminal
  // escape, the database password and the commerce API key.
  const std::string echo = "{\"message\":\"Invalid Key\",\"echo\":\"Authorization: Bearer " + vapiKey +
                           "\"}\r\n\x1b[2J" + dbPassword + " " + apiKey;
  test::FakeServer vapi([&](const test::SeenRequest& req, httplib::Response& res) {
    if (req.target == std::string("/call/").append(kUuidA)) {
      res.status = 401;
      res.set_content(echo, "application/json");
    } else {
      res.status = 500;
      // Any other call gets 8 MiB of A followed by the provider key, far beyond what an error
      // keeps.
      res.set_content(std::string(8 << 20, 'A') + vapiKey, "text/plain");
    }
  });
  setting("VAPI_API_KEY", vapiKey);
  setting("VAPI_BASE_URL", vapi.url());
  setting("DATABASE_PASSWORD", dbPassword);
  setting("TRADELOOM_API_KEY", apiKey);
  call("echo", "ringing", "50 minutes", std::string(R"('{"id":")") + kUuidA + R"("}')");
  call("huge", "ringing", "55 minutes", std::string(R"('{"id":")") + kUuidB + R"("}')");

  const std::vector<std::vector<std::string>> commands = {{"calls", "provider-readback"},
                                                          {"calls", "provider-readback", "--human"},
                                                          {"calls", "cleanup-plan"},
                                                          {"calls", "cleanup-plan", "--human"}};
  for (const auto& words : commands) {
    SCOPED_TRACE(words.back());
    auto out = std::make_shared<StringWriter>();
    auto err = std::make_shared<StringWriter>();
    // Each command runs through the full CLI with fresh writers and must exit 0. Each secret is
    // looked for in both stdout and stderr.
    EXPECT_EQ(cli().WithDependencies(out, err).Run(Context::background(), words), 0) << err->text;
    // The password as it is and as JSON writes it ("&" as \u0026).
    for (const std::string& secret : {vapiKey, dbPassword, std::string("db-pass\\u0026word-0123"), apiKey}) {
      EXPECT_EQ(out->text.find(secret), std::string::npos) << secret;
      EXPECT_EQ(err->text.find(secret), std::string::npos) << secret;
    }
    // Even with an 8 MiB reply involved, each command's output stays under 16 KiB.
    EXPECT_LT(out->text.size(), 16u << 10);
  }

  const auto r = callsProviderReadback(cli(), Context::background()).value();
  ASSERT_EQ(r.items.size(), 2u);
  // Each secret becomes <redacted>, and the CR, LF and escape byte become the backslash sequences
  // \r, \n and \x1b, so the reply stays on one line.
  EXPECT_EQ(r.items[0].readback_error,
            "provider readback request failed: {\"message\":\"Invalid Key\",\"echo\":\"Authorization: Bearer "
            "<redacted>\"}\\r\\n\\x1b[2J<redacted> <redacted>");
  const std::string& huge = r.items[1].readback_error;
  EXPECT_TRUE(huge.starts_with("provider readback request failed: AAAA")) << huge.substr(0, 80);
  // The kept text is the first 512 bytes, then an ellipsis and the reply's length after redaction:
  // 8388608 bytes of A plus the 10 bytes of <redacted> in place of the key give 8388618.
  EXPECT_TRUE(huge.ends_with("\u2026 (8388618 bytes)")) << huge.substr(huge.size() - 40);
  EXPECT_EQ(huge.size(), std::string("provider readback request failed: ").size() + 512 +
                             std::string("\u2026 (8388618 bytes)").size());
}

TEST_F(CallsDbTest, MissingProviderKeyMakesReadableItemsErrors) {
  // The fixture removes VAPI_API_KEY, so the one row with a provider UUID cannot be read and
  // becomes an error item.
  call("read-me", "ringing", "50 minutes", std::string(R"('{"id":")") + kUuidA + R"("}')");
  auto r = callsProviderReadback(cli(), Context::background()).value();
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].evidence_state, "readback_error");
  EXPECT_EQ(r.items[0].readback_error, "VAPI_API_KEY is required");
  EXPECT_EQ(r.next_safe_action,
            "classify provider-terminal items locally, then clear or document the remaining open stale rows");
}

// Proof-Run is internal_proof by the word proof in any case. r2 joins r3 in usa_launch_stale
// although its lead differs. r4 is five minutes old, so not stale, yet it is grouped as
// unclassified_stale. Groups sort by name.
TEST_F(CallsDbTest, ReconcilePlanGroupsReturnedRows) {
  call("r1", "ringing", "1 hour", "NULL", "'Proof-Run'");
  call("r2", "queued", "2 hours", "NULL", "'usa-launch-1'", "22222222-2222-4222-8222-222222222222");
  call("r3", "ringing", "3 hours", "NULL", "'usa-launch-2'");
  call("r4", "queued", "5 minutes", "NULL", "NULL");
  auto r = callsReconcilePlan(cli(), Context::background()).value();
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

TEST_F(CallsDbTest, UnconfirmedBindingAndUnreachableDatabaseFlowDownTheChain) {
  call("c1", "queued", "2 hours");
  // Any name other than the canonical database's blocks the chain before rows are read: the
  // binding is unconfirmed, items are null and counts are zero.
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
  CLI c = cli().WithDependencies(out, std::make_shared<StringWriter>());
  // Run through the CLI, the blocked plan exits with 2 and still prints its one human line, with
  // an empty cleanup set id and approval.
  EXPECT_EQ(c.Run(Context::background(), {"calls", "cleanup-plan", "--human"}), 2);
  EXPECT_EQ(out->text,
            "readiness=blocked ready=false candidates=0 manual_review=0 cleanup_set_id= approval=\"\" "
            "next=review cleanup candidates and apply explicit local DB reconciliation only with human approval; no "
            "dialing\n");

  cfg->DatabaseName = "staplebox";
  // With the right name but a wrong password the ping fails. Readiness becomes unknown, readback
  // and reconcile carry the note or ask to restore observability, and the reconcile groups stay
  // unset.
  cfg->DatabasePassword = "wrong";
  auto unresolved = callsUnresolved(cli(), Context::background()).value();
  EXPECT_EQ(unresolved.header.observability_readiness, "unknown");
  EXPECT_EQ(unresolved.header.notes, std::vector<std::string>{"database ping failed"});
  auto readback = callsProviderReadback(cli(), Context::background()).value();
  EXPECT_EQ(readback.next_safe_action, "restore call observability before provider readback");
  EXPECT_EQ(readback.header.notes, std::vector<std::string>{"database ping failed"});
  auto reconcile = callsReconcilePlan(cli(), Context::background()).value();
  EXPECT_EQ(reconcile.next_safe_action, "restore call observability before reconciliation");
  EXPECT_FALSE(reconcile.groups.has_value());
}

}  // namespace
}  // namespace tl::ops
