// Built into tradeloom-mcp by the ThreadSanitizer build only (TRADELOOM_TSAN), and exported from
// the executable so that libcurl, libpq and the C library's own callers reach it too: nothing
// in the program may write the process environment once it runs (every setting comes from one
// Settings value, see src/base/settings.h). A call of setenv, unsetenv, putenv or clearenv
// prints what it was and aborts, so that the concurrency test, which requires exit code 0 and
// nothing on standard error but the listening line, fails.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void written(const char* how, const char* what) {
  const char* parts[] = {"tradeloom-mcp: the environment was written: ", how, " ", what ? what : "", "\n"};
  for (const char* p : parts) {
    const ssize_t ignored = ::write(STDERR_FILENO, p, std::strlen(p));
    (void)ignored;
  }
  std::abort();
}

}  // namespace

extern "C" {

int setenv(const char* name, const char*, int) { written("setenv", name); }
int unsetenv(const char* name) { written("unsetenv", name); }
int putenv(char* entry) { written("putenv", entry); }
int clearenv() { written("clearenv", nullptr); }

}  // extern "C"
