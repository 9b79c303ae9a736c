/*
 * Sets up and drives the PostgreSQL fixture of the call tests. SetUp skips the test when no test
 * database is configured, or fails it when TL_REQUIRE_PG is set. Otherwise it renames back tables
 * a previous test moved aside, resets the database's planner settings and empties both call
 * tables; TearDown repeats the first two steps. cli() returns a runner whose config loader yields
 * a copy of the test config holding the current runSettings, and call() and events() seed rows
 * through the owner connection.
 */
#include "fixtures.h"

#include <cstdlib>
#include <memory>

#include "support/pg.h"

namespace tl::test {

namespace {

// Puts back what a test hid or replaced: sales_calls renamed to sales_calls_real (with a view or
// another table in its place), and sales_call_events renamed to sales_call_events_hidden.
void restoreTables() {
  // Each half acts only when its renamed table exists. A view left in the sales_calls slot is
  // dropped with DROP VIEW and anything else with DROP TABLE, before the real table gets its name
  // back.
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

// Undoes a test's planner settings of the database, for the sessions opened from here on.
void plannerDefaults() {
  // ALTER DATABASE ... RESET reaches only sessions opened afterwards; connections already open
  // keep the values they started with.
  ownerExec(
      "DO $$ BEGIN "
      "EXECUTE format('ALTER DATABASE %I RESET enable_seqscan', current_database()); "
      "EXECUTE format('ALTER DATABASE %I RESET enable_bitmapscan', current_database()); "
      "END $$");
}

}  // namespace

void CallsDbTest::SetUp() {
  cfg = testDatabaseConfig();
  if (!cfg) {
    // With TL_REQUIRE_PG set, a missing database is a failure instead of a skip.
    if (std::getenv("TL_REQUIRE_PG") != nullptr) FAIL() << "TL_TEST_DATABASE_* not set";
    GTEST_SKIP() << "no test database (run through scripts/test.sh)";
  }
  restoreTables();
  plannerDefaults();
  // Runs after the restore, so the tables emptied are the renamed-back real ones.
  ownerExec("TRUNCATE sales_calls, sales_call_events");
}

void CallsDbTest::TearDown() {
  // A skipped test has no config, so TearDown leaves the database alone.
  if (cfg) {
    restoreTables();
    plannerDefaults();
  }
}

void CallsDbTest::setting(const std::string& name, const std::string& value) {
  runSettings[name] = value;
  // The whole map is registered again on each call, so every secret set so far is known for
  // redaction.
  ops::rememberSecrets(Settings(runSettings));
}

ops::CLI CallsDbTest::cli() const {
  ops::CLI c = ops::New().WithDependencies(std::make_shared<StringWriter>(), std::make_shared<StringWriter>());
  // The loader captures this copy by value, so a setting() made after cli() returns does not reach
  // that runner.
  ops::Config copy = *cfg;
  copy.settings = std::make_shared<const Settings>(runSettings);
  c.loadConfig = [copy]() -> Result<std::shared_ptr<ops::Config>> { return std::make_shared<ops::Config>(copy); };
  return c;
}

void CallsDbTest::call(const std::string& callId, const std::string& status, const std::string& ago,
                       const std::string& vapi, const std::string& campaign, const std::string& lead,
                       const std::string& phone) {
  // Status, call id, lead, phone and the interval go in between quotes, while vapi and campaign
  // are spliced in as SQL expressions, defaulting to NULL.
  ownerExec(
      "INSERT INTO sales_calls (lead_id, phone_e164, assistant_id, campaign, status, call_id, vapi_response, "
      "updated_at) VALUES ('" +
      lead + "', '" + phone + "', 'asst-1', " + campaign + ", '" + status + "', '" + callId + "', " + vapi +
      ", now() - interval '" + ago + "')");
}

void CallsDbTest::events(const std::string& callId, int n) {
  // generate_series(1, n) yields n rows, and none when n is 0 or below.
  ownerExec("INSERT INTO sales_call_events (call_id, outcome) SELECT '" + callId +
            "', 'note' FROM generate_series(1, " + std::to_string(n) + ")");
}

}  // namespace tl::test
