// Shared libraries loaded on first use. The server's start-up, which a client waits for on
// every launch, then pays only for what it runs: the HTTP and database client libraries,
// with their many dependencies, load when the first request or query needs them.
#pragma once

#include <string>

#include "base/error.h"

namespace tl::dynlib {

// Opens a library by its file name (for example "libcurl.so.4"); the handle is kept for the
// life of the process. Fails with the loader's message.
Result<void*> open(const char* name);

// Opens a library that lies in the running executable's directory, else by name through
// the usual search (run path, LD_LIBRARY_PATH). The directory is looked up explicitly since a
// dlopen intercepted by a sanitizer runtime no longer sees the executable's run path.
Result<void*> openBesideExecutable(const char* name);

// Looks up one symbol. Fails with "<library>: missing symbol <name>".
Result<void*> symbol(void* handle, const char* library, const char* name);

// Fills a function pointer from the library; returns false (leaving an error) on failure.
template <class F>
bool bind(void* handle, const char* library, const char* name, F& fn, std::string& error) {
  auto s = symbol(handle, library, name);
  if (!s) {
    if (error.empty()) error = s.error().text;
    return false;
  }
  fn = reinterpret_cast<F>(*s);
  return true;
}

}  // namespace tl::dynlib
