// Child processes: a program looked up on the search path, run with an argument list (never
// through a shell), a working directory and an environment, its standard output and standard
// error captured together.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tl::process {

struct Output {
  std::string combined;  // standard output and standard error, interleaved as written
};

// Runs `program` with `args` in `dir` (empty: the current directory) with the current
// environment, and waits for it. Fails when it cannot be started
// ("exec: \"%s\": executable file not found in $PATH", or the system's reason) or when it
// ends with a non-zero status ("exit status %d", "signal: %s"); the output captured so far
// is returned in `output` either way.
Result<void> run(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                 const std::string& dir, Output& output);

}  // namespace tl::process
