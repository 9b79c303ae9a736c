// The operator tool runners as the fuzz targets link them: the targets give every server
// runners of their own, so the operator command set itself (the reports, libpq, git) is not
// built for them. A default runner reached anyway fails as a tool error.
#include "mcp/runners.h"

namespace tl::mcp {

namespace {
Result<json::Value> notBuilt(const Context&) { return fail("operator commands are not part of the fuzz build"); }
}  // namespace

Result<json::Value> runTradeloomSalesDashboard(const Context& ctx) { return notBuilt(ctx); }
Result<json::Value> runTradeloomSalesBriefing(const Context& ctx) { return notBuilt(ctx); }
Result<json::Value> runTradeloomSalesPacket(const Context& ctx) { return notBuilt(ctx); }
Result<json::Value> runTradeloomReleaseRisk(const Context& ctx) { return notBuilt(ctx); }
Result<json::Value> runTradeloomSalesScripts(const Context& ctx) { return notBuilt(ctx); }
Result<json::Value> runTradeloomSalesFollowups(const Context& ctx) { return notBuilt(ctx); }
Result<json::Value> runTradeloomSalesHandoff(const Context& ctx) { return notBuilt(ctx); }
Result<json::Value> runTradeloomSalesAcceleration(const Context& ctx) { return notBuilt(ctx); }
Result<json::Value> runTradeloomSalesOutcomeGuide(const Context& ctx) { return notBuilt(ctx); }
Result<json::Value> runTradeloomSalesCallDayChecklist(const Context& ctx) { return notBuilt(ctx); }
Result<json::Value> runTradeloomCallsCleanupPlan(const Context& ctx) { return notBuilt(ctx); }
Result<json::Value> runTradeloomOperatorSnapshot(const Context& ctx) { return notBuilt(ctx); }

}  // namespace tl::mcp
