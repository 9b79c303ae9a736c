/*
 * Builds the health report. It loads the configuration, checks it against the canonical binding
 * and records the connection settings, with the password reduced to a presence flag. Only when the
 * binding is confirmed and the context budget remains does it open the database and ping it. Every
 * path after a loaded configuration returns a report; only a failed configuration load is an
 * error.
 */
#include "ops/health.h"

#include "base/text.h"
#include "base/timefmt.h"
#include "ops/probe.h"

namespace tl::ops {

namespace {

// Reads the system clock at the moment of the call, so checked_at marks when the check actually
// happened.
std::string nowUTC() {
  return timefmt::rfc3339Seconds(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

}  // namespace

Result<HealthReport> health(const Deps& deps, const Context& ctx) {
  auto cfg = deps.loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  const Config& c = **cfg;
  tellSettingsSource(deps, c);
  const BindingCheck check = verifyCanonicalConfig(&c);

  HealthReport r;
  r.header.command = "health";
  r.header.canonical_db_binding_confirmed = check.confirmed;
  r.header.notes = check.notes;
  r.config.database_name = c.DatabaseName;
  r.config.database_host = c.DatabaseHost;
  r.config.database_port = c.DatabasePort;
  r.config.database_user = c.DatabaseUser;
  r.config.database_ssl_mode = c.DatabaseSSLMode;
  // A password made only of whitespace counts as absent.
  r.config.database_password_present = !trimSpace(c.DatabasePassword).empty();
  r.config.database_url_redacted = redactedDatabaseURL(&c);
  // An unconfirmed binding returns before any connection is made. This leaves reachable false and
  // checked_at empty, so the JSON omits checked_at.
  if (!check.confirmed) return r;
  if (ctx.expired()) {
    r.database.checked_at = nowUTC();
    r.header.setUnknown(budgetNote(ctx));
    return r;
  }

  auto db = deps.openDB(ctx, c);
  if (!db) {
    tellDatabaseCause(deps, ctx, db.error());
    r.database.checked_at = nowUTC();
    r.header.setUnknown(kNoteConnectionUnavailable);
    return r;
  }
  // The connection is closed before the ping result is examined, so it is closed on both outcomes;
  // checked_at is stamped after the ping.
  auto ping = (*db)->Ping(ctx);
  r.database.checked_at = nowUTC();
  (*db)->Close();
  if (!ping) {
    tellDatabaseCause(deps, ctx, ping.error());
    r.header.setUnknown(kNotePingFailed);
    return r;
  }
  r.database.reachable = true;
  r.header.setReady();
  return r;
}

json::Ordered toJson(const HealthReport& r) {
  json::Ordered j = json::Ordered::object();
  addHeader(j, r.header, HeaderKeys::kGate);
  json::Ordered c = json::Ordered::object();
  c["database_name"] = r.config.database_name;
  c["database_host"] = r.config.database_host;
  c["database_port"] = r.config.database_port;
  c["database_user"] = r.config.database_user;
  c["database_ssl_mode"] = r.config.database_ssl_mode;
  c["database_password_present"] = r.config.database_password_present;
  c["database_url_redacted"] = r.config.database_url_redacted;
  j["config"] = std::move(c);
  json::Ordered d = json::Ordered::object();
  d["reachable"] = r.database.reachable;
  if (!r.database.checked_at.empty()) d["checked_at"] = r.database.checked_at;
  j["database"] = std::move(d);
  addNotes(j, r.header.notes);
  return j;
}

void writeHumanHealth(Writer& w, const HealthReport& r) {
  w.write("health=" + r.header.observability_readiness + " ready=" + boolText(r.header.observability_ready) +
          " canonical_db=" + boolText(r.header.canonical_db_binding_confirmed) +
          " db=" + escapeText(r.config.database_url_redacted) + "\n");
}

}  // namespace tl::ops
