#include "base/dynlib.h"

#include <dlfcn.h>

namespace tl::dynlib {

Result<void*> open(const char* name) {
  void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return fail(why ? why : std::string("cannot load ") + name);
  }
  return h;
}

Result<void*> symbol(void* handle, const char* library, const char* name) {
  void* s = ::dlsym(handle, name);
  if (s == nullptr) return fail(std::string(library) + ": missing symbol " + name);
  return s;
}

}  // namespace tl::dynlib
