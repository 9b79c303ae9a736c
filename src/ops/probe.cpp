#include "ops/probe.h"

#include "base/text.h"

namespace tl::ops {

bool isActiveStatus(std::string_view s) {
  for (const auto a : kActiveStatuses) {
    if (a == s) return true;
  }
  return false;
}

bool isProviderTerminalStatus(std::string_view s) {
  return s == "ended" || s == "completed" || s == "failed" || s == "cancelled" || s == "canceled";
}

Result<Probe> probeDatabase(const CLI& cli, const Context& ctx, ReportHeader& header,
                            const std::function<bool(ReportHeader&)>& beforeOpen) {
  auto cfg = cli.loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  const BindingCheck check = verifyCanonicalConfig(cfg->get());
  header.observability_readiness = readiness::kBlocked;
  header.observability_ready = false;
  header.canonical_db_binding_confirmed = check.confirmed;
  header.notes = check.notes;
  Probe probe{*cfg, nullptr};
  if (!check.confirmed) return probe;
  if (beforeOpen && !beforeOpen(header)) return probe;
  if (ctx.expired()) {
    header.setUnknown(budgetNote(ctx));
    return probe;
  }
  auto db = cli.openDB(ctx, **cfg);
  if (!db) {
    header.setUnknown(kNoteConnectionUnavailable);
    return probe;
  }
  if (!(*db)->Ping(ctx)) {
    (*db)->Close();
    header.setUnknown(kNotePingFailed);
    return probe;
  }
  probe.db = std::move(*db);
  return probe;
}

Result<std::unique_ptr<DB>> openForOwnReads(const CLI& cli, const Context& ctx, ReportHeader& header) {
  auto cfg = cli.loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  if (ctx.expired()) {
    header.setUnknown(budgetNote(ctx));
    return std::unique_ptr<DB>();
  }
  auto db = cli.openDB(ctx, **cfg);
  if (!db) {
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

Result<std::unique_ptr<DB>> openAfterUnderlying(const CLI& cli, const Context& ctx, ReportHeader& header,
                                                const ReportHeader& underlying, bool tablesAvailable) {
  inheritHeader(header, underlying);
  if (!underlying.canonical_db_binding_confirmed || !underlying.observability_ready || !tablesAvailable) {
    return std::unique_ptr<DB>();
  }
  return openForOwnReads(cli, ctx, header);
}

}  // namespace tl::ops
