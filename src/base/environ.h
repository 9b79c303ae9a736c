// Changes to the process environment made many at a time. Every setenv or getenv call scans
// the whole environment, so setting n new variables one by one costs time quadratic in n;
// an edit indexes the environment once and installs its result in one step.
#pragma once

#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tl::env {

class Edit {
 public:
  // Indexes the current process environment.
  Edit();

  // The value `name` holds in this edit (the environment's, or one set here); none when
  // the variable is unset.
  std::optional<std::string_view> get(std::string_view name) const;

  // Sets a variable in this edit. The name must not hold "=" and neither part a NUL byte.
  void set(std::string_view name, std::string_view value);

  // Installs the edited environment as the process environment; until then nothing in the
  // process changes. The "NAME=value" texts it installs are never freed, as with putenv,
  // since pointers into them may be held by any reader of the environment.
  void commit() const;

 private:
  std::vector<char*> entries_;                          // "NAME=value", in order
  std::unordered_map<std::string_view, size_t> index_;  // name -> first entry with it
};

}  // namespace tl::env
