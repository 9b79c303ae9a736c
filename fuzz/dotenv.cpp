// The .env parser: the input as a settings file, applied as defaults and then as overrides to a
// run's settings through the loader's entry points, then read back as the configuration record.
// Every input starts from the process's settings; the process environment is never written.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ops/config.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A file in memory: a regular file, as a settings file must be, reached by a path.
  static const int fd = ::memfd_create("dotenv", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  tl::fuzz::check(fd >= 0, "memfd_create");
  tl::fuzz::check(::ftruncate(fd, 0) == 0, "ftruncate");
  tl::fuzz::check(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "pwrite");

  tl::Settings::Map values = tl::Settings::process()->all();
  const bool defaults = tl::ops::applyDotenvDefaults(path, values).has_value();
  const bool overrides = tl::ops::applyDotenvOverrides(path, values).has_value();
  tl::fuzz::check(defaults == overrides, "a file that one pass reads whole, the other does too");
  for (const auto& [name, value] : values) {
    tl::fuzz::check(name.find('\0') == std::string::npos && value.find('\0') == std::string::npos,
                    "no setting holds a NUL byte", name);
  }
  auto cfg = tl::ops::Load(tl::Settings(values));
  if (!cfg)
    tl::fuzz::check(cfg.error().text.starts_with("env: parse error on field \""), "configuration error text",
                    cfg.error().text);
  return 0;
}
