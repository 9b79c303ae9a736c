// Built into tradeloom-mcp by the ThreadSanitizer build only (TRADELOOM_TSAN). The C library's
// getenv and setenv are not instrumented, so ThreadSanitizer cannot see a thread read the
// environment while another writes it. These wrappers, exported from the executable so that
// libcurl and libpq call them too, read the `environ` pointer (or write it, with its own value)
// in instrumented code before the C library's function runs; the settings loader's install of
// a new environment is such a write already. A reader that does not hold env::readLock() while
// a writer holds env::writeLock() is then a data race that ThreadSanitizer reports.
#include <dlfcn.h>

extern char** environ;

namespace {

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void readsEnvironment() {
  char** volatile seen = environ;
  (void)seen;
}

void writesEnvironment() {
  char** volatile* slot = &environ;
  *slot = *slot;
}

}  // namespace

extern "C" {

char* getenv(const char* name) {
  static const auto next = real<char* (*)(const char*)>("getenv");
  readsEnvironment();
  return next(name);
}

char* secure_getenv(const char* name) {
  static const auto next = real<char* (*)(const char*)>("secure_getenv");
  readsEnvironment();
  return next(name);
}

int setenv(const char* name, const char* value, int overwrite) {
  static const auto next = real<int (*)(const char*, const char*, int)>("setenv");
  writesEnvironment();
  return next(name, value, overwrite);
}

int unsetenv(const char* name) {
  static const auto next = real<int (*)(const char*)>("unsetenv");
  writesEnvironment();
  return next(name);
}

int putenv(char* entry) {
  static const auto next = real<int (*)(char*)>("putenv");
  writesEnvironment();
  return next(entry);
}

}  // extern "C"
