/* load-libpq: loads libpq the way tradeloom does on its first database use (dlopen of the
 * shared library, every symbol bound at once) and exits. Timed as a whole process beside
 * /bin/true, the difference is what loading libpq and the libraries it needs costs one run of
 * `tradeloom health`, apart from the connection itself. Exit code 1 when libpq cannot be loaded.
 */
#include <dlfcn.h>
#include <stdio.h>

int main(void) {
  void* h = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    fprintf(stderr, "load-libpq: %s\n", dlerror());
    return 1;
  }
  return 0;
}
