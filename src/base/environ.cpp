#include "base/environ.h"

#include <string>
#include <unordered_set>

extern char** environ;

namespace tl::env {

namespace {

// Every "NAME=value" text an edit installed, kept for the life of the process (including
// its exit, when other code may still read the environment).
const char* intern(std::string entry) {
  static auto* store = new std::unordered_set<std::string>();
  return store->insert(std::move(entry)).first->c_str();
}

std::string_view nameOf(const char* entry) {
  const std::string_view e(entry);
  return e.substr(0, e.find('='));
}

}  // namespace

Edit::Edit() {
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) {
    index_.emplace(nameOf(*e), entries_.size());  // the first of repeated names counts
    entries_.push_back(*e);
  }
}

std::optional<std::string_view> Edit::get(std::string_view name) const {
  const auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  const std::string_view e(entries_[it->second]);
  const size_t eq = e.find('=');
  if (eq == std::string_view::npos) return std::string_view();
  return e.substr(eq + 1);
}

void Edit::set(std::string_view name, std::string_view value) {
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  char* text = const_cast<char*>(intern(std::move(entry)));
  if (const auto it = index_.find(name); it != index_.end()) {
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
