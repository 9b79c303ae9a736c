// The operator command set: one runner with the reports' dependencies, the dispatch of command
// words to report operations, the output modes and the exit codes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ops/deps.h"
#include "ops/report.h"

namespace tl::ops {

// Exit codes of Run.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;  // usage printed, or the operation failed
inline constexpr int kExitNotConfirmed = 2;

// The runner: the dependencies its reports work with, and the report's writer.
struct CLI : Deps {
  std::shared_ptr<Writer> out;  // the report

  // A copy whose writers are replaced, and without diagnostics (a run in process); this runner
  // is not changed.
  CLI WithDependencies(std::shared_ptr<Writer> newOut, std::shared_ptr<Writer> newErr) const;

  // Runs the command named by `words` ("--json" and "--human" may stand anywhere) and returns
  // its exit code: 0, 1 (usage or failure, nothing on `out`; or the report could not be
  // written, with the write error on `err`) or 2 (written, binding not confirmed).
  int Run(const Context& ctx, const std::vector<std::string>& words) const;

  void printUsage() const;
  // The error line and the report go out with every configured secret (configuredSecrets)
  // replaced by "<redacted>", whatever a peer put into them; so does a human form.
  void printError(const Error& e) const;
  void writeJSON(const json::Ordered& report) const;
};

// A runner with the default dependencies: the dotenv configuration loader, the PostgreSQL
// opener and the process's standard output and standard error.
CLI New();

}  // namespace tl::ops
