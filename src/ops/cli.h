// The operator command set: one runner with four dependencies, the dispatch of command
// words to report operations, the output modes and the exit codes.
#pragma once

#include <functional>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ops/config.h"
#include "ops/database.h"
#include "ops/report.h"

namespace tl::ops {

using ConfigLoader = std::function<Result<std::shared_ptr<Config>>()>;
using DBOpener = std::function<Result<std::unique_ptr<DB>>(const Context&, const Config&)>;

// Exit codes of Run.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;  // usage printed, or the operation failed
inline constexpr int kExitNotConfirmed = 2;

struct CLI {
  ConfigLoader loadConfig;
  DBOpener openDB;
  std::shared_ptr<Writer> out;  // the report
  std::shared_ptr<Writer> err;  // usage text and error lines
  // The settings a run starts from, before its .env files: the process's own by default. The
  // children a run starts (git, the release-risk script) get them, less the secrets.
  std::shared_ptr<const Settings> settings;
  // Where a run of the command line tells, once each, the causes behind what its report says
  // (a database that cannot be reached and why, no .env file, a provider read skipped, the
  // budget spent): "tradeloom: <cause>" lines on standard error, beside the report, which stays
  // as it is. None for a run in process (an operator tool), whose error buffer is its failure
  // text.
  std::shared_ptr<Writer> diagnostics;
  std::shared_ptr<std::set<std::string>> told;  // the causes told in this run (Run makes it)

  // Tells `cause` on `diagnostics`, with every configured secret redacted, unless this run told it
  // already.
  void tell(std::string_view cause) const;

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
