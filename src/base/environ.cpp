#include "base/environ.h"

#include <deque>
#include <string>

extern char** environ;

namespace tl::env {

namespace {

// Every "NAME=value" text an edit installed, kept for the life of the process (including
// its exit, when other code may still read the environment). An edit adds one only for a
// value that changes, so loading the same settings again costs no memory.
char* keep(std::string entry) {
  static auto* store = new std::deque<std::string>();
  return store->emplace_back(std::move(entry)).data();
}

std::string_view nameOf(const char* entry) {
  const std::string_view e(entry);
  return e.substr(0, e.find('='));
}

std::string_view valueOf(const char* entry) {
  const std::string_view e(entry);
  const size_t eq = e.find('=');
  return eq == std::string_view::npos ? std::string_view() : e.substr(eq + 1);
}

}  // namespace

Edit::Edit() {
  size_t n = 0;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) ++n;
  entries_.reserve(n);
  index_.reserve(n);
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) {
    index_.emplace(nameOf(*e), entries_.size());  // the first of repeated names counts
    entries_.push_back(*e);
  }
}

std::optional<std::string_view> Edit::get(std::string_view name) const {
  const auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return valueOf(entries_[it->second]);
}

void Edit::set(std::string_view name, std::string_view value) {
  const auto it = index_.find(name);
  if (it != index_.end() && valueOf(entries_[it->second]) == value) return;
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  char* text = keep(std::move(entry));
  if (it != index_.end()) {
    entries_[it->second] = text;
    return;
  }
  index_.emplace(nameOf(text), entries_.size());
  entries_.push_back(text);
}

void Edit::commit() const {
  // The array the environment pointed to before stays valid until this one replaces it;
  // later setenv and unsetenv calls copy or change the installed array, never free it.
  static auto* installed = new std::vector<char*>();
  std::vector<char*> next(entries_);
  next.push_back(nullptr);
  ::environ = next.data();
  installed->swap(next);
}

}  // namespace tl::env
