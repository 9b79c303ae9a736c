// The settings of a run as one immutable value: the process environment as it was when the
// process started, read once, and for an operator run completed by its .env files. Nothing
// in the program writes the process environment; whoever needs a setting is handed it from a
// Settings value (libpq as connection keywords, libcurl as proxy and CA options, a child as
// the environment it is started with).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tl {

class Settings {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  Settings() = default;
  explicit Settings(Map values) : values_(std::move(values)) {}

  // The process environment, read the first time this is called (the programs call it first
  // thing in main) and never again.
  static std::shared_ptr<const Settings> process();

  // The value of `name`; none when unset.
  std::optional<std::string_view> get(std::string_view name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return std::string_view(it->second);
  }
  // The value of `name`, or "" when unset.
  std::string value(std::string_view name) const {
    const auto v = get(name);
    return v ? std::string(*v) : std::string();
  }
  const Map& all() const { return values_; }

 private:
  Map values_;
};

}  // namespace tl
