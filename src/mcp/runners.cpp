#include "mcp/runners.h"

#include "base/text.h"
#include "ops/cli.h"

namespace tl::mcp {

namespace {

Result<json::Value> runCommand(const Context& ctx, const CommandRun& run) {
  auto out = std::make_shared<ops::StringWriter>();
  auto err = std::make_shared<ops::StringWriter>();
  const ops::CLI cli = ops::New().WithDependencies(out, err);
  const int code = cli.Run(ctx, {run.first, run.second});
  return detail::finishRun(run, code, out->text, err->text);
}

const CommandRun kDashboard{"get_sales_dashboard", "sales", "dashboard", "dashboard"};
const CommandRun kBriefing{"get_sales_briefing", "sales", "briefing", "briefing"};
const CommandRun kPacket{"get_sales_packet", "sales", "packet", "packet"};
const CommandRun kReleaseRisk{"get_release_risk", "release", "risk", "report"};
const CommandRun kScripts{"get_sales_scripts", "sales", "scripts", "scripts"};
const CommandRun kFollowups{"get_sales_followups", "sales", "followups", "followups"};
const CommandRun kHandoff{"get_sales_handoff", "sales", "handoff", "handoff"};
const CommandRun kAcceleration{"get_sales_acceleration_plan", "sales", "acceleration-plan", "acceleration_plan"};
const CommandRun kOutcomeGuide{"get_sales_outcome_guide", "sales", "outcome-guide", "outcome_guide"};
const CommandRun kChecklist{"get_sales_call_day_checklist", "sales", "call-day-checklist", "checklist"};
const CommandRun kCleanupPlan{"get_calls_cleanup_plan", "calls", "cleanup-plan", "cleanup_plan"};

}  // namespace

namespace detail {

Result<json::Value> finishRun(const CommandRun& run, int exitCode, const std::string& out, const std::string& err) {
  const std::string words = "tradeloom " + run.first + " " + run.second;
  if (exitCode != 0) {
    std::string text(trimSpace(err));
    if (text.empty()) text = words + " exited with code " + std::to_string(exitCode);
    return fail(std::move(text));
  }
  auto report = json::parse(out);
  if (!report) return wrap("failed to decode " + words + " output", report.error());
  if (!report->is_object() && !report->is_null()) {
    return fail("failed to decode " + words + " output: cannot unmarshal " + std::string(report->type_name()) +
                " into an object");
  }
  json::Value result = json::Value::object();
  result["tool"] = run.tool;
  result["read_only"] = true;
  result[run.key] = std::move(*report);
  return result;
}

}  // namespace detail

Result<json::Value> runTradeloomSalesDashboard(const Context& ctx) { return runCommand(ctx, kDashboard); }
Result<json::Value> runTradeloomSalesBriefing(const Context& ctx) { return runCommand(ctx, kBriefing); }
Result<json::Value> runTradeloomSalesPacket(const Context& ctx) { return runCommand(ctx, kPacket); }
Result<json::Value> runTradeloomReleaseRisk(const Context& ctx) { return runCommand(ctx, kReleaseRisk); }
Result<json::Value> runTradeloomSalesScripts(const Context& ctx) { return runCommand(ctx, kScripts); }
Result<json::Value> runTradeloomSalesFollowups(const Context& ctx) { return runCommand(ctx, kFollowups); }
Result<json::Value> runTradeloomSalesHandoff(const Context& ctx) { return runCommand(ctx, kHandoff); }
Result<json::Value> runTradeloomSalesAcceleration(const Context& ctx) { return runCommand(ctx, kAcceleration); }
Result<json::Value> runTradeloomSalesOutcomeGuide(const Context& ctx) { return runCommand(ctx, kOutcomeGuide); }
Result<json::Value> runTradeloomSalesCallDayChecklist(const Context& ctx) { return runCommand(ctx, kChecklist); }
Result<json::Value> runTradeloomCallsCleanupPlan(const Context& ctx) { return runCommand(ctx, kCleanupPlan); }

Result<json::Value> runTradeloomOperatorSnapshot(const Context& ctx) {
  auto dashboard = runTradeloomSalesDashboard(ctx);
  if (!dashboard) return dashboard;
  auto cleanup = runTradeloomCallsCleanupPlan(ctx);
  if (!cleanup) return cleanup;
  auto release = runTradeloomReleaseRisk(ctx);
  if (!release) return release;
  auto checklist = runTradeloomSalesCallDayChecklist(ctx);
  if (!checklist) return checklist;

  json::Value& dash = (*dashboard)["dashboard"];
  json::Value snapshot = json::Value::object();
  snapshot["acceleration_plan"] =
      (dash.is_object() && dash.contains("acceleration_plan")) ? dash["acceleration_plan"] : json::Value();
  snapshot["sales_dashboard"] = std::move(dash);
  snapshot["cleanup_plan"] = std::move((*cleanup)["cleanup_plan"]);
  snapshot["call_day_checklist"] = std::move((*checklist)["checklist"]);
  snapshot["release_risk"] = std::move((*release)["report"]);
  json::Value result = json::Value::object();
  result["tool"] = "get_operator_snapshot";
  result["read_only"] = true;
  result["snapshot"] = std::move(snapshot);
  return result;
}

}  // namespace tl::mcp
