#include "base/environ.h"

#include <string>
#include <unordered_set>

extern char** environ;

namespace tl::env {

namespace {

std::shared_mutex& environmentMutex() {
  static auto* m = new std::shared_mutex();  // never destroyed: threads may outlive exit
  return *m;
}

// Every distinct "NAME=value" text an edit installed, kept once for the life of the process
// (including its exit, when other code may still read the environment). A set's nodes never
// move, so the texts stay where the environment points. Settings files that set a variable
// and then blank it again store two texts once, however often they are loaded.
std::unordered_set<std::string>& store() {
  static auto* texts = new std::unordered_set<std::string>();
  return *texts;
}

char* keepEntry(std::string entry) { return const_cast<char*>(store().insert(std::move(entry)).first->data()); }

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

std::shared_lock<std::shared_mutex> readLock() { return std::shared_lock(environmentMutex()); }
std::unique_lock<std::shared_mutex> writeLock() { return std::unique_lock(environmentMutex()); }

size_t keptBytes() {
  size_t n = 0;
  for (const auto& t : store()) n += t.size();
  return n;
}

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
  char* text = keepEntry(std::move(entry));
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
