// The operator tool runners as the fuzz targets link them: the targets give every server
// runners of their own (one for every row of the operator tool table), so the operator command
// set itself (the reports, libpq, git) is not built for them. A row's runner reached anyway
// fails as a tool error.
#include "mcp/runners.h"

namespace tl::mcp {

namespace {
Result<json::Value> notBuilt() { return fail("operator commands are not part of the fuzz build"); }
}  // namespace

Result<json::Value> runOperatorCommand(const Context&, const OperatorTool&) { return notBuilt(); }
Result<json::Value> runOperatorSnapshot(const Context&, const OperatorTool&) { return notBuilt(); }

}  // namespace tl::mcp
