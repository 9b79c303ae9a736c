/*
 * Runs the operator tools' commands in process and turns their output into tool results.
 * runOperatorCommand runs the tool's two words through a CLI whose writers are string buffers,
 * then passes the exit code and both buffers to detail::finishRun. finishRun either builds an
 * error from them or parses the standard output as JSON and stores it under the tool's key, beside
 * "tool" and "read_only". runOperatorSnapshot runs four table rows and merges their reports into
 * one object.
 */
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
  // The command line is just the tool's two words, tool.first then tool.second; the tool's
  // arguments play no part in it.
  const int code = cli.Run(ctx, {std::string(tool.first), std::string(tool.second)});
  // A run that succeeds may still have told something on its error writer (the call window's
  // fallback zone): it goes to the server's standard error, beside the protocol, not into it.
  if (code == 0 && !err->text.empty()) FdWriter(STDERR_FILENO, "stderr").write(err->text);
  return detail::finishRun(tool, code, out->text, err->text);
}

namespace detail {

// A non-zero exit fails with the trimmed error buffer, or, when that is blank, with a generic
// message: exit 2 gives "tradeloom <words> exited with code 2". On exit 0, the output must parse
// as an object or null; null is stored as is, while an array or a number fails with its type name.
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

// The report of one tool of the table, run as its row says.
Result<json::Value> runRow(const Context& ctx, std::string_view name) {
  const OperatorTool* tool = operatorTool(name);
  return tool->run(ctx, *tool);
}

// Moves the report out of the entry stored under that tool's key, leaving null in that entry.
json::Value takeReport(json::Value& result, std::string_view name) {
  return std::move(result[std::string(operatorTool(name)->key)]);
}

}  // namespace

// The four tools run in this fixed order, and the first failure returns at once, so the later
// tools never run.
Result<json::Value> runOperatorSnapshot(const Context& ctx, const OperatorTool& self) {
  auto dashboard = runRow(ctx, "get_sales_dashboard");
  if (!dashboard) return dashboard;
  auto cleanup = runRow(ctx, "get_calls_cleanup_plan");
  if (!cleanup) return cleanup;
  auto release = runRow(ctx, "get_release_risk");
  if (!release) return release;
  auto checklist = runRow(ctx, "get_sales_call_day_checklist");
  if (!checklist) return checklist;

  json::Value dash = takeReport(*dashboard, "get_sales_dashboard");
  json::Value snapshot = json::Value::object();
  // acceleration_plan is copied before the dashboard is moved into the snapshot; it is null when
  // the dashboard is not an object or has no such member.
  snapshot["acceleration_plan"] =
      (dash.is_object() && dash.contains("acceleration_plan")) ? dash["acceleration_plan"] : json::Value();
  snapshot["sales_dashboard"] = std::move(dash);
  snapshot["cleanup_plan"] = takeReport(*cleanup, "get_calls_cleanup_plan");
  snapshot["call_day_checklist"] = takeReport(*checklist, "get_sales_call_day_checklist");
  snapshot["release_risk"] = takeReport(*release, "get_release_risk");
  json::Value result = json::Value::object();
  result["tool"] = self.name;
  result["read_only"] = true;
  result[std::string(self.key)] = std::move(snapshot);
  return result;
}

}  // namespace tl::mcp
