// Child processes: a program looked up on the search path, run with an argument list (never
// through a shell), a working directory and the environment less the caller's secrets,
// its standard output and standard error captured together, within a time limit and an
// output bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/settings.h"

namespace tl::process {

struct Output {
  std::string combined;  // standard output and standard error, interleaved as written
};

// The bounds of one child. A child runs in a process group of its own; past either bound
// the whole group is killed, grandchildren included.
struct Limits {
  // How long the child may run, further cut to what is left of the context's budget. The
  // commands run here (git, the release-risk script) take well under a second on any
  // repository a person works in; twenty seconds is the bound an HTTP exchange has too.
  std::chrono::milliseconds time{20000};
  // How much of its output is kept. The release-risk report is a few kilobytes of JSON and
  // git's answer one line; four megabytes is far beyond either and keeps a runaway child
  // from filling memory.
  size_t outputBytes = size_t{4} << 20;
};

// Runs `program` (looked up on the PATH of `settings`) with `args` in `dir` (empty: the current
// directory), with `settings` as its environment less the variables named in `withheld` (the
// caller's secrets, which the child has no use for) and standard input from /dev/null, and
// waits for it.
// Reading ends when the child has exited: what it wrote before is kept, and whatever is
// left of its process group (a grandchild still holding the pipe) is killed. Fails when it
// cannot be started ("exec: \"%s\": executable file not found in $PATH", or the system's
// reason), when it ends with a non-zero status ("exit status %d", "signal: %s"), when it
// runs past the time limit ("time limit of %d s exceeded", or the budget's
// "time budget of %d s spent") or writes more than the output bound
// ("output exceeds %d bytes"), or when the context is cancelled ("context canceled"); the
// output captured so far is returned in `output` either way.
Result<void> run(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                 const std::string& dir, Output& output, const Settings& settings,
                 std::span<const std::string_view> withheld = {}, const Limits& limits = {});

}  // namespace tl::process
