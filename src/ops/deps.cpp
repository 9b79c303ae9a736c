/*
 * Supplies the default child runner, a direct call of process::run, and the once-per-run telling
 * of causes.
 */
#include "ops/deps.h"

namespace tl::ops {

Result<void> runChild(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      const std::string& dir, process::Output& output, const Settings& settings,
                      std::span<const std::string_view> withheld) {
  return process::run(ctx, program, args, dir, output, settings, withheld);
}

void Deps::tell(std::string_view cause) const {
  // Silent when there is no diagnostics writer or told set, or when the cause is already in told.
  if (!diagnostics || !told || !told->insert(std::string(cause)).second) return;
  diagnostics->write("tradeloom: " + configuredSecrets().text(cause) + "\n");
}

}  // namespace tl::ops
