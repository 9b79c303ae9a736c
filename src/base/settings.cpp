#include "base/settings.h"

extern char** environ;

namespace tl {

std::shared_ptr<const Settings> Settings::process() {
  static const std::shared_ptr<const Settings> snapshot = [] {
    Map values;
    for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const size_t eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      // The first of a name that appears twice is the one getenv would have found.
      values.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return std::make_shared<const Settings>(std::move(values));
  }();
  return snapshot;
}

}  // namespace tl
