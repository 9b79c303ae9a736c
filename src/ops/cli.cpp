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
#include "ops/gating/call_window.h"
#include "ops/health.h"
#include "ops/playbook/outcome_guide.h"
#include "ops/release/release_risk.h"

namespace tl::ops {

namespace {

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

bool isHelp(std::string_view w) { return w == "-h" || w == "--help" || w == "help"; }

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
  if (!r) {
    in.cli.printError(r.error());
    return kExitFailed;
  }
  if (in.human) {
    writeHuman(*in.cli.out, *r);
  } else {
    in.cli.writeJSON(toJson(*r));
  }
  // A report that never reached its reader (a full disk, a closed pipe) is a failure.
  if (const auto& failed = in.cli.out->failure()) {
    in.cli.printError(*failed);
    return kExitFailed;
  }
  return exitCode(*r);
}

// A report whose exit code follows its canonical binding flag.
template <class Report, class Human>
int byBinding(const Invocation& in, const Result<Report>& r, Human writeHuman) {
  return finish(in, r, writeHuman, [](const Report& rep) {
    return rep.header.canonical_db_binding_confirmed ? kExitOK : kExitNotConfirmed;
  });
}

// A report that always ends with 0 once written.
template <class Report, class Human>
int alwaysZero(const Invocation& in, const Result<Report>& r, Human writeHuman) {
  return finish(in, r, writeHuman, [](const Report&) { return kExitOK; });
}

// A command whose report is not part of this build yet: it fails with a clear text.
template <const char* kWords>
int notBuilt(const Invocation& in) {
  in.cli.printError(Error("tradeloom " + std::string(kWords) + " is not available in this build yet"));
  return kExitFailed;
}

int runHealth(const Invocation& in) { return byBinding(in, health(in.cli, in.ctx), writeHumanHealth); }
int runCallsStatus(const Invocation& in) { return byBinding(in, callsStatus(in.cli, in.ctx), writeHumanCallsStatus); }
int runCallsGet(const Invocation& in) {
  return byBinding(in, callsGet(in.cli, in.ctx, in.callId), writeHumanCallGet);
}
int runCallsUnresolved(const Invocation& in) {
  return byBinding(in, callsUnresolved(in.cli, in.ctx), writeHumanCallsUnresolved);
}
int runCallsReconcile(const Invocation& in) {
  return byBinding(in, callsReconcilePlan(in.cli, in.ctx), writeHumanCallsReconcilePlan);
}
int runCallsStale(const Invocation& in) {
  return byBinding(in, callsStaleEvidence(in.cli, in.ctx), writeHumanCallsStaleEvidence);
}
int runCallsReadback(const Invocation& in) {
  return byBinding(in, callsProviderReadback(in.cli, in.ctx), writeHumanCallsProviderReadback);
}
int runCallsCleanup(const Invocation& in) {
  return byBinding(in, callsCleanupPlan(in.cli, in.ctx), writeHumanCallsCleanupPlan);
}

int runCallWindow(const Invocation& in) {
  return alwaysZero(in, Result<SalesCallWindowReport>(salesCallWindow()), writeHumanSalesCallWindow);
}
int runOutcomeGuide(const Invocation& in) {
  return alwaysZero(in, Result<SalesOutcomeGuideReport>(salesOutcomeGuide()), writeHumanSalesOutcomeGuide);
}
int runReleaseRisk(const Invocation& in) {
  return alwaysZero(in, releaseRisk(in.cli, in.ctx), writeHumanReleaseRisk);
}

constexpr char kOperatorSnapshot[] = "operator snapshot";
constexpr char kCrmStatus[] = "crm status";
constexpr char kCrmQueue[] = "crm queue";
constexpr char kSalesReadiness[] = "sales readiness";
constexpr char kSalesBlockers[] = "sales blockers";
constexpr char kSalesGoNoGo[] = "sales go-no-go";
constexpr char kSalesBriefing[] = "sales briefing";
constexpr char kSalesHandoff[] = "sales handoff";
constexpr char kSalesPacket[] = "sales packet";
constexpr char kSalesScripts[] = "sales scripts";
constexpr char kSalesFollowups[] = "sales followups";
constexpr char kSalesDashboard[] = "sales dashboard";
constexpr char kSalesAcceleration[] = "sales acceleration-plan";
constexpr char kSalesChecklist[] = "sales call-day-checklist";

struct Command {
  std::string_view group;  // first word
  std::string_view sub;    // second word; empty for "health"
  Handler run;
};

// The dispatch table.
constexpr Command kCommands[] = {
    {"health", "", runHealth},
    {"operator", "snapshot", notBuilt<kOperatorSnapshot>},
    {"calls", "status", runCallsStatus},
    {"calls", "get", runCallsGet},
    {"calls", "unresolved", runCallsUnresolved},
    {"calls", "reconcile-plan", runCallsReconcile},
    {"calls", "stale-evidence", runCallsStale},
    {"calls", "provider-readback", runCallsReadback},
    {"calls", "cleanup-plan", runCallsCleanup},
    {"crm", "status", notBuilt<kCrmStatus>},
    {"crm", "queue", notBuilt<kCrmQueue>},
    {"sales", "readiness", notBuilt<kSalesReadiness>},
    {"sales", "blockers", notBuilt<kSalesBlockers>},
    {"sales", "go-no-go", notBuilt<kSalesGoNoGo>},
    {"sales", "call-window", runCallWindow},
    {"sales", "briefing", notBuilt<kSalesBriefing>},
    {"sales", "handoff", notBuilt<kSalesHandoff>},
    {"sales", "packet", notBuilt<kSalesPacket>},
    {"sales", "scripts", notBuilt<kSalesScripts>},
    {"sales", "followups", notBuilt<kSalesFollowups>},
    {"sales", "dashboard", notBuilt<kSalesDashboard>},
    {"sales", "acceleration-plan", notBuilt<kSalesAcceleration>},
    {"sales", "outcome-guide", runOutcomeGuide},
    {"sales", "call-day-checklist", notBuilt<kSalesChecklist>},
    {"release", "risk", runReleaseRisk},
};

}  // namespace

CLI New() {
  CLI c;
  c.loadConfig = loadConfigWithDotenv;
  c.openDB = openDatabase;
  c.out = std::make_shared<FdWriter>(STDOUT_FILENO, "stdout");
  c.err = std::make_shared<FdWriter>(STDERR_FILENO, "stderr");
  return c;
}

CLI CLI::WithDependencies(std::shared_ptr<Writer> newOut, std::shared_ptr<Writer> newErr) const {
  CLI copy = *this;
  copy.out = std::move(newOut);
  copy.err = std::move(newErr);
  return copy;
}

void CLI::printUsage() const {
  for (const auto line : kUsage) err->write(std::string(line) + "\n");
}

void CLI::printError(const Error& e) const { err->write(e.text + "\n"); }

void CLI::writeJSON(const json::Ordered& report) const { out->write(reportJSON(report)); }

int CLI::Run(const Context& ctx, const std::vector<std::string>& words) const {
  // A runner missing a dependency takes the default one.
  CLI self = *this;
  const CLI defaults = New();
  if (!self.loadConfig) self.loadConfig = defaults.loadConfig;
  if (!self.openDB) self.openDB = defaults.openDB;
  if (!self.out) self.out = defaults.out;
  if (!self.err) self.err = defaults.err;

  bool human = false;
  std::vector<std::string_view> args;
  for (const auto& w : words) {
    if (w == "--json") continue;
    if (w == "--human") {
      human = true;
      continue;
    }
    args.push_back(w);
  }
  if (args.empty() || isHelp(args[0])) {
    self.printUsage();
    return kExitFailed;
  }
  for (const auto& cmd : kCommands) {
    if (cmd.group != args[0]) continue;
    Invocation in{self, ctx, human, ""};
    if (!cmd.sub.empty()) {
      if (args.size() < 2 || isHelp(args[1])) break;
      if (cmd.sub != args[1]) continue;
      if (cmd.group == "calls" && cmd.sub == "get") {
        if (args.size() < 3 || isHelp(args[2])) break;
        in.callId = std::string(args[2]);
      }
    }
    try {
      return cmd.run(in);
    } catch (const std::exception& e) {
      self.printError(Error(std::string("internal error: ") + e.what()));
      return kExitFailed;
    }
  }
  self.printUsage();
  return kExitFailed;
}

}  // namespace tl::ops
