/*
 * Implements the sales database fixture and its runner helpers. Every runner holds a Config copied
 * into its loadConfig closure and writes to StringWriter buffers. SetUp must run before cli() and
 * the other runner builders, because they dereference cfg. The seeders build SQL text with
 * sqlQuote and run it through ownerExec. restoreTables undoes hideTable in TearDown, and again in
 * SetUp before the TRUNCATE.
 */
#include "support/sales_db.h"

#include <cstdlib>

#include "ops/calls/cleanup_plan.h"
#include "support/pg.h"

namespace tl::test {

namespace {

// Gives the quoted text, or the bare SQL NULL when the value is empty.
std::string literal(const std::optional<std::string>& v) { return v ? ops::sqlQuote(*v) : "NULL"; }

ops::CLI runnerFor(const ops::Config& c) {
  ops::CLI r =
      ops::New().WithDependencies(std::make_shared<ops::StringWriter>(), std::make_shared<ops::StringWriter>());
  // The Config is captured by value, so a runner built before setting() keeps the settings it was
  // built with.
  r.loadConfig = [c]() -> Result<std::shared_ptr<ops::Config>> { return std::make_shared<ops::Config>(c); };
  return r;
}

constexpr const char* kTables[] = {"sales_calls", "sales_call_events", "crm_leads"};

void restoreTables() {
  for (const std::string t : kTables) {
    // A table is restored only if its _hidden copy exists; any table created under the plain name
    // is dropped first. Tables that were never hidden are left alone.
    ownerExec("DO $$ BEGIN IF to_regclass('public." + t + "_hidden') IS NOT NULL THEN DROP TABLE IF EXISTS public." +
              t + "; ALTER TABLE public." + t + "_hidden RENAME TO " + t + "; END IF; END $$");
  }
}

}  // namespace

CommandResult runCommand(const ops::CLI& runner, const std::vector<std::string>& words, const Context& ctx) {
  auto out = std::make_shared<ops::StringWriter>();
  auto err = std::make_shared<ops::StringWriter>();
  CommandResult r;
  // WithDependencies yields a runner with fresh writers and leaves the const `runner` as it was.
  // The buffers are read after Run returns.
  r.code = runner.WithDependencies(out, err).Run(ctx, words);
  r.out = out->text;
  r.err = err->text;
  return r;
}

ops::CLI unconfirmedFrom(const ops::CLI& runner, int from, std::shared_ptr<int> loads) {
  ops::CLI r = runner;
  r.loadConfig = [inner = runner.loadConfig, from, loads]() -> Result<std::shared_ptr<ops::Config>> {
    auto cfg = inner();
    if (!cfg) return cfg;
    // The count goes up before the comparison, so the first load is 1. With from = 2, load 1 gets
    // the real config and loads 2, 3 and later get "tradeloom". A failed load is passed on as it
    // is, after it has been counted.
    if (++*loads >= from) {
      auto changed = std::make_shared<ops::Config>(**cfg);
      changed->DatabaseName = "tradeloom";
      return changed;
    }
    return cfg;
  };
  return r;
}

void SalesDbTest::SetUp() {
  cfg = testDatabaseConfig();
  if (!cfg) {
    // FAIL returns from SetUp, so the skip is reached only without TL_REQUIRE_PG. Either way cfg
    // stays empty and TearDown restores nothing.
    if (std::getenv("TL_REQUIRE_PG") != nullptr) FAIL() << "TL_TEST_DATABASE_* not set";
    GTEST_SKIP() << "no test database (run through scripts/test.sh)";
  }
  restoreTables();
  // Runs after the restore, so a table restored here is emptied too.
  ownerExec("TRUNCATE sales_calls, sales_call_events, crm_leads");
  // The runs' settings: the process's, without a voice provider unless a test names one.
  Settings::Map values = Settings::process()->all();
  values.erase("VAPI_API_KEY");
  values.erase("VAPI_BASE_URL");
  cfg->settings = std::make_shared<const Settings>(std::move(values));
}

void SalesDbTest::setting(const std::string& name, const std::string& value) {
  // Settings is held as a const shared value, so it is copied, changed and replaced rather than
  // edited.
  Settings::Map values = cfg->settings->all();
  values[name] = value;
  cfg->settings = std::make_shared<const Settings>(std::move(values));
  ops::rememberSecrets(*cfg->settings);
}

void SalesDbTest::TearDown() {
  if (cfg) restoreTables();
}

ops::CLI SalesDbTest::withClock(ops::CLI c) const {
  // With no fixTime call, the runner keeps its own clock.
  if (now_) c.now = now_;
  return c;
}

ops::CLI SalesDbTest::cli() const { return withClock(runnerFor(*cfg)); }

ops::CLI SalesDbTest::unconfirmedCli() const {
  ops::Config c = *cfg;
  c.DatabaseName = "tradeloom";
  return withClock(runnerFor(c));
}

ops::CLI SalesDbTest::unreachableCli() const {
  ops::Config c = *cfg;
  c.DatabasePassword = "not-the-password";
  return withClock(runnerFor(c));
}

ops::CLI SalesDbTest::unopenableCli() const {
  ops::Config c = *cfg;
  c.DatabaseSSLMode = "no-such-mode";
  return withClock(runnerFor(c));
}

void SalesDbTest::lead(const LeadRow& r) {
  ownerExec(
      "INSERT INTO crm_leads (lead_key, business_line, offer, company_name, phone_e164, timezone, metro, do_not_call, "
      "approval_state, crm_stage, next_action, last_outcome, source_url_phone, source_url_fit, notes_redacted_only) "
      "VALUES (" +
      ops::sqlQuote(r.key) + ", " + ops::sqlQuote(r.business_line) + ", " + ops::sqlQuote(r.offer) + ", " +
      ops::sqlQuote(r.company) + ", " + ops::sqlQuote(r.phone) + ", " + literal(r.timezone) + ", " + literal(r.metro) +
      ", " + (r.do_not_call ? "true" : "false") + ", " + ops::sqlQuote(r.approval_state) + ", " +
      ops::sqlQuote(r.crm_stage) + ", " + literal(r.next_action) + ", " + literal(r.last_outcome) + ", " +
      literal(r.source_url_phone) + ", " + literal(r.source_url_fit) + ", " + literal(r.notes) + ")");
}

void SalesDbTest::cleanLeads(const std::string& prefix, int count) {
  for (int i = 1; i <= count; ++i) {
    // Zero-pads below 10: i = 3 gives "03", so prefix "P" gives key "P-03" and phone
    // "+13105550103".
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    LeadRow r;
    r.key = prefix + "-" + n;
    r.company = prefix + " " + n;
    r.phone = "+131055501" + n;
    lead(r);
  }
}

void SalesDbTest::call(const std::string& callId, const std::string& status, const std::string& ago,
                       const std::string& vapi) {
  // Every row gets the same lead_id and phone. `vapi` is spliced in unquoted as an SQL expression,
  // while `ago` is quoted and then cast by `interval`.
  ownerExec(
      "INSERT INTO sales_calls (lead_id, phone_e164, assistant_id, status, call_id, vapi_response, updated_at) "
      "VALUES ('11111111-1111-4111-8111-111111111111', '+13105550123', 'asst-1', " +
      ops::sqlQuote(status) + ", " + ops::sqlQuote(callId) + ", " + vapi + ", now() - interval " + ops::sqlQuote(ago) +
      ")");
}

void SalesDbTest::hideTable(const std::string& table) {
  ownerExec("ALTER TABLE public." + table + " RENAME TO " + table + "_hidden");
}

std::string SalesDbTest::tablesDigest() {
  std::string digest;
  for (const std::string t : kTables) {
    // Each table gives "count:md5" over its rows sorted by their text form, so physical row order
    // does not matter. An empty table gives "0:", because string_agg over no rows is NULL and
    // COALESCE turns that into ''.
    digest += t + "=" +
              ownerQuery(
                  "SELECT count(*) || ':' || COALESCE(md5(string_agg(r::text, '|' ORDER BY r::text)), '') "
                  "FROM public." +
                  t + " r") +
              ";";
  }
  return digest;
}

}  // namespace tl::test
