// The .env parser: the input as a settings file, applied as defaults and then as overrides
// through the loader's entry points, then read back as the configuration record. The
// process environment is put back as it was after every input, so that inputs stay apart.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "ops/config.h"
#include "support.h"

extern char** environ;

namespace {

std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  return env;
}

void restore(const std::map<std::string, std::string>& before) {
  for (const auto& [name, value] : snapshot()) {
    if (!before.contains(name)) ::unsetenv(name.c_str());
  }
  for (const auto& [name, value] : before) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::map<std::string, std::string> before = snapshot();
  // A file in memory: a regular file, as a settings file must be, reached by a path.
  static const int fd = ::memfd_create("dotenv", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  tl::fuzz::check(fd >= 0, "memfd_create");
  tl::fuzz::check(::ftruncate(fd, 0) == 0, "ftruncate");
  tl::fuzz::check(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "pwrite");

  (void)tl::ops::applyDotenvDefaults(path);
  (void)tl::ops::applyDotenvOverrides(path);
  auto cfg = tl::ops::Load();
  if (!cfg)
    tl::fuzz::check(cfg.error().text.starts_with("env: parse error on field \""), "configuration error text",
                    cfg.error().text);
  restore(before);
  return 0;
}
