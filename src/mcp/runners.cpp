#include "mcp/runners.h"

#include <unistd.h>

#include "base/text.h"
#include "base/writer.h"
#include "mcp/catalogue.h"
#include "ops/cli.h"

namespace tl::mcp {

Result<json::Value> runOperatorCommand(const Context& ctx, const OperatorTool& tool) {
  auto out = std::make_shared<ops::StringWriter>();
  auto err = std::make_shared<ops::StringWriter>();
  const ops::CLI cli = ops::New().WithDependencies(out, err);
  const int code = cli.Run(ctx, {std::string(tool.first), std::string(tool.second)});
  // A run that succeeds may still have told something on its error writer (the call window's
  // fallback zone): it goes to the server's standard error, beside the protocol, not into it.
  if (code == 0 && !err->text.empty()) FdWriter(STDERR_FILENO, "stderr").write(err->text);
  return detail::finishRun(tool, code, out->text, err->text);
}

namespace detail {

Result<json::Value> finishRun(const OperatorTool& tool, int exitCode, const std::string& out, const std::string& err) {
  const std::string words = "tradeloom " + std::string(tool.first) + " " + std::string(tool.second);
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
  result["tool"] = tool.name;
  result["read_only"] = true;
  result[std::string(tool.key)] = std::move(*report);
  return result;
}

}  // namespace detail

namespace {

Result<json::Value> runDefault(const Context& ctx, Runner Config::*field) {
  return runOperatorCommand(ctx, operatorToolFor(field));
}

}  // namespace

Result<json::Value> runTradeloomSalesDashboard(const Context& ctx) {
  return runDefault(ctx, &Config::SalesDashboardRunner);
}
Result<json::Value> runTradeloomSalesBriefing(const Context& ctx) {
  return runDefault(ctx, &Config::SalesBriefingRunner);
}
Result<json::Value> runTradeloomSalesPacket(const Context& ctx) { return runDefault(ctx, &Config::SalesPacketRunner); }
Result<json::Value> runTradeloomReleaseRisk(const Context& ctx) { return runDefault(ctx, &Config::ReleaseRiskRunner); }
Result<json::Value> runTradeloomSalesScripts(const Context& ctx) {
  return runDefault(ctx, &Config::SalesScriptsRunner);
}
Result<json::Value> runTradeloomSalesFollowups(const Context& ctx) {
  return runDefault(ctx, &Config::SalesFollowupsRunner);
}
Result<json::Value> runTradeloomSalesHandoff(const Context& ctx) {
  return runDefault(ctx, &Config::SalesHandoffRunner);
}
Result<json::Value> runTradeloomSalesAcceleration(const Context& ctx) {
  return runDefault(ctx, &Config::SalesAccelerationRunner);
}
Result<json::Value> runTradeloomSalesOutcomeGuide(const Context& ctx) {
  return runDefault(ctx, &Config::SalesOutcomeGuideRunner);
}
Result<json::Value> runTradeloomSalesCallDayChecklist(const Context& ctx) {
  return runDefault(ctx, &Config::SalesCallDayChecklistRunner);
}
Result<json::Value> runTradeloomCallsCleanupPlan(const Context& ctx) {
  return runDefault(ctx, &Config::CallsCleanupPlanRunner);
}

Result<json::Value> runTradeloomOperatorSnapshot(const Context& ctx) {
  // The default runners themselves, never the Config fields: a replaced dashboard runner does
  // not change the snapshot.
  auto dashboard = runTradeloomSalesDashboard(ctx);
  if (!dashboard) return dashboard;
  auto cleanup = runTradeloomCallsCleanupPlan(ctx);
  if (!cleanup) return cleanup;
  auto release = runTradeloomReleaseRisk(ctx);
  if (!release) return release;
  auto checklist = runTradeloomSalesCallDayChecklist(ctx);
  if (!checklist) return checklist;

  const OperatorTool& dashboardTool = operatorToolFor(&Config::SalesDashboardRunner);
  json::Value& dash = (*dashboard)[std::string(dashboardTool.key)];
  json::Value snapshot = json::Value::object();
  snapshot["acceleration_plan"] =
      (dash.is_object() && dash.contains("acceleration_plan")) ? dash["acceleration_plan"] : json::Value();
  snapshot["sales_dashboard"] = std::move(dash);
  snapshot["cleanup_plan"] = std::move((*cleanup)[std::string(operatorToolFor(&Config::CallsCleanupPlanRunner).key)]);
  snapshot["call_day_checklist"] =
      std::move((*checklist)[std::string(operatorToolFor(&Config::SalesCallDayChecklistRunner).key)]);
  snapshot["release_risk"] = std::move((*release)[std::string(operatorToolFor(&Config::ReleaseRiskRunner).key)]);
  const OperatorTool& self = operatorToolFor(&Config::OperatorSnapshotRunner);
  json::Value result = json::Value::object();
  result["tool"] = self.name;
  result["read_only"] = true;
  result[std::string(self.key)] = std::move(snapshot);
  return result;
}

}  // namespace tl::mcp
