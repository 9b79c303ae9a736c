// The process environment: changes made many at a time, and the lock that every reader and
// writer of it holds. Every setenv or getenv call scans the whole environment, so setting n
// new variables one by one costs time quadratic in n; an edit indexes the environment once
// and installs its result in one step.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tl::env {

// The process environment is shared by every thread. The settings loader and the call
// window write it; libcurl, libpq, the C library's resolver and zone code, child processes
// and this program's own getenv calls read it. A writer holds writeLock() for the whole
// change; a call into a library that may read the environment holds readLock() for the
// length of the call. Neither may be taken again by a thread that holds one.
std::shared_lock<std::shared_mutex> readLock();
std::unique_lock<std::shared_mutex> writeLock();

// The bytes held by the texts edits installed, for tests and benchmarks of the store.
size_t keptBytes();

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
  // since pointers into them may be held by any reader of the environment; each distinct
  // text is kept once, so loading the same settings any number of times costs no more
  // memory than loading them once. The caller holds writeLock().
  void commit() const;

 private:
  std::vector<char*> entries_;                          // "NAME=value", in order
  std::unordered_map<std::string_view, size_t> index_;  // name -> first entry with it
};

}  // namespace tl::env
