/*
 * Maps command words to report operations through a constant dispatch table, then writes each
 * report's outcome. Run fills any missing dependency from New, removes the output-mode flags and
 * matches the first word, and the second for grouped commands, against kCommands. It then calls
 * the matched handler with an Invocation that bundles the runner, the context, the mode and an
 * optional call id. Every handler ends in finish, which prints a failure or writes the report as
 * JSON or human text and turns a failed write into exit 1. Otherwise a per-report rule picks the
 * exit code, and both output paths gather the secrets to redact fresh on each call.
 */
#include "ops/cli.h"

#include <unistd.h>

#include <exception>
#include <string_view>

#include "ops/calls/cleanup_plan.h"
#include "ops/calls/detail.h"
#include "ops/calls/provider_readback.h"
#include "ops/calls/reconcile_plan.h"
#include "ops/calls/stale_evidence.h"
#include "ops/calls/status.h"
#include "ops/calls/unresolved.h"
#include "ops/crm/queue.h"
#include "ops/crm/status.h"
#include "ops/dashboards/acceleration.h"
#include "ops/dashboards/briefing.h"
#include "ops/dashboards/call_day_checklist.h"
#include "ops/dashboards/dashboard.h"
#include "ops/dashboards/operator_snapshot.h"
#include "ops/gating/blockers.h"
#include "ops/gating/call_window.h"
#include "ops/gating/readiness.h"
#include "ops/health.h"
#include "ops/playbook/followups.h"
#include "ops/playbook/go_no_go.h"
#include "ops/playbook/handoff.h"
#include "ops/playbook/outcome_guide.h"
#include "ops/playbook/packet.h"
#include "ops/playbook/scripts.h"
#include "ops/release/release_risk.h"

namespace tl::ops {

namespace {

// Printed to the error writer, one newline-terminated line each, when there are no words, a help
// word comes first or no table entry matches.
constexpr std::string_view kUsage[] = {
    "Usage:",
    "  tradeloom health",
    "  tradeloom operator snapshot",
    "  tradeloom calls status",
    "  tradeloom calls get <callId>",
    "  tradeloom calls unresolved",
    "  tradeloom calls reconcile-plan",
    "  tradeloom calls stale-evidence",
    "  tradeloom calls provider-readback",
    "  tradeloom calls cleanup-plan",
    "  tradeloom crm status",
    "  tradeloom crm queue",
    "  tradeloom sales readiness",
    "  tradeloom sales blockers",
    "  tradeloom sales go-no-go",
    "  tradeloom sales call-window",
    "  tradeloom sales briefing",
    "  tradeloom sales handoff",
    "  tradeloom sales packet",
    "  tradeloom sales scripts",
    "  tradeloom sales followups",
    "  tradeloom sales dashboard",
    "  tradeloom sales acceleration-plan",
    "  tradeloom sales outcome-guide",
    "  tradeloom sales call-day-checklist",
    "Options:",
    "  --json   default output mode (JSON, observability only)",
    "  --human  optional human-readable output",
};

// Any of these three spellings counts as help wherever Run expects a command word: first, second,
// and third for calls get.
bool isHelp(std::string_view w) { return w == "-h" || w == "--help" || w == "help"; }

// Holds references into Run's local runner copy and the caller's context, so an Invocation is only
// valid while Run's handler call is in progress.
struct Invocation {
  const CLI& cli;
  const Context& ctx;
  bool human;
  std::string callId;  // "calls get" only
};

using Handler = int (*)(const Invocation&);

// Writes a finished operation's outcome: the error line and 1, or the report (JSON or human)
// and the exit code `exitCode` gives for it.
template <class Report, class Human, class ExitCode>
int finish(const Invocation& in, const Result<Report>& r, Human writeHuman, ExitCode exitCode) {
  // A failed operation writes nothing to out; only the redacted error line reaches err, with exit
  // 1.
  if (!r) {
    in.cli.printError(r.error());
    return kExitFailed;
  }
  if (in.human) {
    // Written whole, after the redaction every output of a run passes through.
    StringWriter text;
    // The human writer fills a buffer first so configuredSecrets can replace secrets across the
    // whole text in one pass before anything reaches out.
    writeHuman(text, *r);
    in.cli.out->write(configuredSecrets().text(text.text));
  } else {
    // writeJSON redacts a copy of the value tree, not the rendered text, and only when any secret
    // is configured.
    in.cli.writeJSON(toJson(*r));
  }
  // A report that never reached its reader (a full disk, a closed pipe) is a failure.
  if (const auto& failed = in.cli.out->failure()) {
    in.cli.printError(*failed);
    return kExitFailed;
  }
  // Reached only when the operation succeeded and the writer reported no failure.
  return exitCode(*r);
}

// A report whose exit code follows its canonical binding flag.
template <class Report, class Human>
int byBinding(const Invocation& in, const Result<Report>& r, Human writeHuman) {
  // For example, a report written with canonical_db_binding_confirmed false exits 2, a code
  // distinct from the 1 of a failed or unwritten report.
  return finish(in, r, writeHuman, [](const Report& rep) {
    return rep.header.canonical_db_binding_confirmed ? kExitOK : kExitNotConfirmed;
  });
}

// A report that always ends with 0 once written.
template <class Report, class Human>
int alwaysZero(const Invocation& in, const Result<Report>& r, Human writeHuman) {
  return finish(in, r, writeHuman, [](const Report&) { return kExitOK; });
}

// A report command whose exit code follows the binding: the operation and its human writer.
template <auto Operation, auto WriteHuman>
int reportByBinding(const Invocation& in) {
  // Operation and WriteHuman are template arguments, so each table row gets its own function whose
  // signature matches the Handler pointer type.
  return byBinding(in, Operation(in.cli, in.ctx), WriteHuman);
}

// The only handler that passes an argument beyond runner and context: the call id Run copied from
// the third word.
int runCallsGet(const Invocation& in) { return byBinding(in, callsGet(in.cli, in.ctx, in.callId), writeHumanCallGet); }

int runCallWindow(const Invocation& in) {
  // salesCallWindow yields a plain report and takes no context; it is wrapped in a successful
  // Result so finish can treat it like the rest.
  return alwaysZero(in, Result<SalesCallWindowReport>(salesCallWindow(in.cli)), writeHumanSalesCallWindow);
}
int runOutcomeGuide(const Invocation& in) {
  // salesOutcomeGuide takes no dependencies at all; its report is wrapped the same way.
  return alwaysZero(in, Result<SalesOutcomeGuideReport>(salesOutcomeGuide()), writeHumanSalesOutcomeGuide);
}
int runReleaseRisk(const Invocation& in) { return alwaysZero(in, releaseRisk(in.cli, in.ctx), writeHumanReleaseRisk); }

// Rows are tried in table order and the first whose group and sub both fit runs; an empty sub
// matches on the first word alone.
struct Command {
  std::string_view group;  // first word
  std::string_view sub;    // second word; empty for "health"
  Handler run;
};

// The dispatch table.
constexpr Command kCommands[] = {
    {"health", "", reportByBinding<health, writeHumanHealth>},
    {"operator", "snapshot", reportByBinding<operatorSnapshot, writeHumanOperatorSnapshot>},
    {"calls", "status", reportByBinding<callsStatus, writeHumanCallsStatus>},
    {"calls", "get", runCallsGet},
    {"calls", "unresolved", reportByBinding<callsUnresolved, writeHumanCallsUnresolved>},
    {"calls", "reconcile-plan", reportByBinding<callsReconcilePlan, writeHumanCallsReconcilePlan>},
    {"calls", "stale-evidence", reportByBinding<callsStaleEvidence, writeHumanCallsStaleEvidence>},
    {"calls", "provider-readback", reportByBinding<callsProviderReadback, writeHumanCallsProviderReadback>},
    {"calls", "cleanup-plan", reportByBinding<callsCleanupPlan, writeHumanCallsCleanupPlan>},
    {"crm", "status", reportByBinding<crmStatus, writeHumanCRMStatus>},
    {"crm", "queue", reportByBinding<crmQueue, writeHumanCRMQueue>},
    {"sales", "readiness", reportByBinding<salesReadiness, writeHumanSalesReadiness>},
    {"sales", "blockers", reportByBinding<salesBlockers, writeHumanSalesBlockers>},
    {"sales", "go-no-go", reportByBinding<salesGoNoGo, writeHumanSalesGoNoGo>},
    {"sales", "call-window", runCallWindow},
    {"sales", "briefing", reportByBinding<salesBriefing, writeHumanSalesBriefing>},
    {"sales", "handoff", reportByBinding<salesHandoff, writeHumanSalesHandoff>},
    {"sales", "packet", reportByBinding<salesPacket, writeHumanSalesPacket>},
    {"sales", "scripts", reportByBinding<salesScripts, writeHumanSalesScripts>},
    {"sales", "followups", reportByBinding<salesFollowups, writeHumanSalesFollowups>},
    {"sales", "dashboard", reportByBinding<salesDashboard, writeHumanSalesDashboard>},
    {"sales", "acceleration-plan", reportByBinding<salesAcceleration, writeHumanSalesAcceleration>},
    {"sales", "outcome-guide", runOutcomeGuide},
    {"sales", "call-day-checklist", reportByBinding<salesCallDayChecklist, writeHumanSalesCallDayChecklist>},
    {"release", "risk", runReleaseRisk},
};

}  // namespace

// Each call creates fresh writers over the standard descriptors and reads the process settings;
// Run calls it on every run to fill gaps.
CLI New() {
  CLI c;
  c.loadConfig = loadConfigWithDotenv;
  c.openDB = openDatabase;
  c.out = std::make_shared<FdWriter>(STDOUT_FILENO, "stdout");
  c.err = std::make_shared<FdWriter>(STDERR_FILENO, "stderr");
  c.settings = Settings::process();
  return c;
}

// Only the writers and diagnostics differ; loaders and settings are copied, and shared pointers
// keep pointing at the same objects as this runner's.
CLI CLI::WithDependencies(std::shared_ptr<Writer> newOut, std::shared_ptr<Writer> newErr) const {
  CLI copy = *this;
  copy.out = std::move(newOut);
  copy.err = std::move(newErr);
  copy.diagnostics.reset();
  return copy;
}

void CLI::printUsage() const {
  // Usage goes to err, so out stays empty for anyone parsing the JSON.
  for (const auto line : kUsage) err->write(std::string(line) + "\n");
}

// The secrets are gathered on every call, so values remembered after this runner was built are
// replaced too.
void CLI::printError(const Error& e) const { err->write(configuredSecrets().text(e.text) + "\n"); }

void CLI::writeJSON(const json::Ordered& report) const {
  // With no secrets the report is written as given, skipping the copy of its tree.
  const redact::Secrets secrets = configuredSecrets();
  if (secrets.empty()) {
    out->write(reportJSON(report));
    return;
  }
  json::Ordered redacted = report;
  // Redaction walks the copy's values, leaving the caller's report as it was.
  secrets.value(redacted);
  out->write(reportJSON(redacted));
}

int CLI::Run(const Context& ctx, const std::vector<std::string>& words) const {
  // A runner missing a dependency takes the default one.
  CLI self = *this;
  // New() runs on every call even when nothing is missing; its parts are used only where this
  // runner left a gap.
  const CLI defaults = New();
  if (!self.loadConfig) self.loadConfig = defaults.loadConfig;
  if (!self.openDB) self.openDB = defaults.openDB;
  if (!self.out) self.out = defaults.out;
  if (!self.err) self.err = defaults.err;
  if (!self.settings) self.settings = defaults.settings;
  // Each run starts with an empty `told` set; copies of self made during the run share it through
  // the pointer.
  self.told = std::make_shared<std::set<std::string>>();

  bool human = false;
  std::vector<std::string_view> args;
  // Mode flags are dropped wherever they stand and --json has no effect of its own:
  // ["--json","calls","--human","get","c1"] gives human true and args [calls, get, c1].
  for (const auto& w : words) {
    if (w == "--json") continue;
    if (w == "--human") {
      human = true;
      continue;
    }
    args.push_back(w);
  }
  // No command words, or a help word first, prints usage and exits 1.
  if (args.empty() || isHelp(args[0])) {
    self.printUsage();
    return kExitFailed;
  }
  for (const auto& cmd : kCommands) {
    if (cmd.group != args[0]) continue;
    Invocation in{self, ctx, human, ""};
    if (!cmd.sub.empty()) {
      // A grouped command with a missing or help second word ends the search at once, so a bare
      // "calls" prints usage without trying later rows.
      if (args.size() < 2 || isHelp(args[1])) break;
      // Same group but another sub keeps scanning; "calls bogus" reaches usage after every calls
      // row has been tried.
      if (cmd.sub != args[1]) continue;
      if (cmd.group == "calls" && cmd.sub == "get") {
        // A bare "calls get" or "calls get --help" prints usage; any other third word becomes the
        // call id, even one starting with a dash.
        if (args.size() < 3 || isHelp(args[2])) break;
        in.callId = std::string(args[2]);
      }
    }
    // An exception from the operation or its writers becomes a redacted "internal error:" line and
    // exit 1.
    try {
      const int code = cmd.run(in);
      // A report whose waits the budget cut says so in its notes; the line tells the operator
      // why (a failed run's error line names the budget itself).
      if (code != kExitFailed && ctx.expired()) self.tell(budgetSpentText(ctx));
      return code;
    } catch (const std::exception& e) {
      self.printError(Error(std::string("internal error: ") + e.what()));
      return kExitFailed;
    }
  }
  // Reached when no group matches the first word, or a group's rows all differ from the second
  // word.
  self.printUsage();
  return kExitFailed;
}

}  // namespace tl::ops
