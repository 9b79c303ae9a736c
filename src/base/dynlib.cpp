/*
 * Wraps dlopen and dlsym so that each failure becomes a Result error carrying the loader's text.
 * openBesideExecutable tries the executable's own directory first, then falls back to open and its
 * ordinary search.
 */
#include "base/dynlib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace tl::dynlib {

Result<void*> open(const char* name) {
  // RTLD_NOW resolves every symbol at load, so an unmet dependency fails here rather than at a
  // later call.
  void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return fail(why ? why : std::string("cannot load ") + name);
  }
  return h;
}

Result<void*> openBesideExecutable(const char* name) {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string path(exe, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      path.resize(slash + 1);
      path += name;
      if (void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    }
  }
  return open(name);
}

Result<void*> symbol(void* handle, const char* library, const char* name) {
  void* s = ::dlsym(handle, name);
  if (s == nullptr) return fail(std::string(library) + ": missing symbol " + name);
  return s;
}

}  // namespace tl::dynlib
