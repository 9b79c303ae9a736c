#include "ops/deps.h"

namespace tl::ops {

void Deps::tell(std::string_view cause) const {
  if (!diagnostics || !told || !told->insert(std::string(cause)).second) return;
  diagnostics->write("tradeloom: " + configuredSecrets().text(cause) + "\n");
}

}  // namespace tl::ops
