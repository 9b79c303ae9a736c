/*
 * Holds the database opening steps shared by reports that read on their own. probeDatabase loads
 * the configuration, marks the header blocked and checks the binding. It then runs the caller's
 * optional check, and only after that opens and pings the database, stopping at the first step
 * that fails. openForOwnReads and openAfterUnderlying serve reports built on another report, whose
 * header they inherit instead of probing again.
 */
#include "ops/probe.h"

#include "base/text.h"

namespace tl::ops {

void tellDatabaseCause(const Deps& deps, const Context& ctx, const Error& e) {
  // A wait the budget cut is told once, as the budget.
  if (ctx.expired()) return;
  const std::string_view text = trimSpace(e.text);
  // Only the first line of the trimmed text is told, so "x\ny" gives "database: x". Without a
  // newline, find returns npos and substr keeps the whole text.
  deps.tell("database: " + std::string(text.substr(0, text.find('\n'))));
}

void tellSettingsSource(const Deps& deps, const Config& cfg) {
  if (!cfg.dotenvFound) {
    deps.tell("no .env or .env.local file in " + cfg.dotenvDir + ": the settings come from the environment alone");
  }
}

Result<Probe> probeDatabase(const Deps& deps, const Context& ctx, ReportHeader& header,
                            const std::function<bool(ReportHeader&)>& beforeOpen) {
  auto cfg = deps.loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  tellSettingsSource(deps, **cfg);
  const BindingCheck check = verifyCanonicalConfig(cfg->get());
  // Blocked and not ready are set before any step, and the successful path leaves them so; the
  // caller's own reads must set the verdict.
  header.observability_readiness = readiness::kBlocked;
  header.observability_ready = false;
  header.canonical_db_binding_confirmed = check.confirmed;
  header.notes = check.notes;
  // Each early return still hands back the loaded configuration, with a null database.
  Probe probe{*cfg, nullptr};
  if (!check.confirmed) return probe;
  if (beforeOpen && !beforeOpen(header)) return probe;
  if (ctx.expired()) {
    header.setUnknown(budgetNote(ctx));
    return probe;
  }
  auto db = deps.openDB(ctx, **cfg);
  if (!db) {
    tellDatabaseCause(deps, ctx, db.error());
    header.setUnknown(kNoteConnectionUnavailable);
    return probe;
  }
  // On a failed ping, the opened connection is closed before the probe returns without it.
  if (auto ping = (*db)->Ping(ctx); !ping) {
    (*db)->Close();
    tellDatabaseCause(deps, ctx, ping.error());
    header.setUnknown(kNotePingFailed);
    return probe;
  }
  probe.db = std::move(*db);
  return probe;
}

Result<std::unique_ptr<DB>> openForOwnReads(const Deps& deps, const Context& ctx, ReportHeader& header) {
  auto cfg = deps.loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  if (ctx.expired()) {
    header.setUnknown(budgetNote(ctx));
    return std::unique_ptr<DB>();
  }
  auto db = deps.openDB(ctx, **cfg);
  if (!db) {
    tellDatabaseCause(deps, ctx, db.error());
    header.setUnknown(kNoteConnectionUnavailable);
    return std::unique_ptr<DB>();
  }
  return std::move(*db);
}

void inheritHeader(ReportHeader& to, const ReportHeader& from) {
  to.observability_readiness = from.observability_readiness;
  to.observability_ready = from.observability_ready;
  to.canonical_db_binding_confirmed = from.canonical_db_binding_confirmed;
  to.notes = from.notes;
}

Result<std::unique_ptr<DB>> openAfterUnderlying(const Deps& deps, const Context& ctx, ReportHeader& header,
                                                const ReportHeader& underlying, bool tablesAvailable) {
  inheritHeader(header, underlying);
  // If any of the three conditions fails, the function returns null with the inherited header as
  // is, before any configuration is loaded.
  if (!underlying.canonical_db_binding_confirmed || !underlying.observability_ready || !tablesAvailable) {
    return std::unique_ptr<DB>();
  }
  return openForOwnReads(deps, ctx, header);
}

}  // namespace tl::ops
