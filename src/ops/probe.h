// The probe sequence shared by the reports that read the database themselves: load the
// configuration, check the binding, open the database and ping it.
#pragma once

#include <memory>
#include <string_view>

#include "ops/deps.h"
#include "ops/report.h"

namespace tl::ops {


// The outcome of the probe: the configuration, and the open database when the report may
// go on with its own reads.
struct Probe {
  std::shared_ptr<Config> config;
  std::unique_ptr<DB> db;  // null when the report is complete as the header says
};

// Runs the probe for `header` (command set by the caller). Fails only when the
// configuration cannot be loaded. On a binding that is not confirmed the header keeps
// "blocked" with the check's notes; an open or ping failure sets "unknown" with its note,
// and so does a spent time budget, with the budget note and without opening anything.
// `beforeOpen`, when given, may add a check of its own between the binding check and the
// opening; returning false ends the probe there.
// Tells the run's diagnostics (Deps::tell) when no settings file was found where the run looked.
void tellSettingsSource(const Deps& deps, const Config& cfg);
// Tells the run's diagnostics why the database could not be opened or answered: the client's
// first line ("database: password authentication failed for user ..."); nothing when the budget
// was spent, which the run tells once itself.
void tellDatabaseCause(const Deps& deps, const Context& ctx, const Error& e);

Result<Probe> probeDatabase(const Deps& deps, const Context& ctx, ReportHeader& header,
                            const std::function<bool(ReportHeader&)>& beforeOpen = nullptr);

// Loads the configuration again and opens the database for the own reads of a report built
// on another one. Fails when the configuration cannot be loaded; returns null, with
// "unknown" and "database connection unavailable" in the header, when the database cannot
// be opened (with the budget note instead, when the time budget is spent).
Result<std::unique_ptr<DB>> openForOwnReads(const Deps& deps, const Context& ctx, ReportHeader& header);

// Copies the readiness, binding and notes of an underlying report's header.
void inheritHeader(ReportHeader& to, const ReportHeader& from);

// The opening of a report built on an underlying one that reads tables of its own: the
// underlying header inherited, and then, only when that report confirmed the binding, was
// ready and found its tables (`tablesAvailable`), the database opened as openForOwnReads
// does. Null when the report is complete as its header says.
Result<std::unique_ptr<DB>> openAfterUnderlying(const Deps& deps, const Context& ctx, ReportHeader& header,
                                                const ReportHeader& underlying, bool tablesAvailable);

}  // namespace tl::ops
