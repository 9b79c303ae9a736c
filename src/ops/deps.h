// What a report works with: the loader of its configuration, the opener of its database, the
// settings its run started from, its clock, the voice provider's client, the runner of its
// children, and where it writes warnings and tells the causes behind what it says. The command
// set's runner (ops/cli.h) is one such value; the reports see only this.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/writer.h"
#include "ops/clock.h"
#include "ops/config.h"
#include "ops/database.h"
#include "ops/provider.h"

namespace tl::ops {

using ConfigLoader = std::function<Result<std::shared_ptr<Config>>()>;
using DBOpener = std::function<Result<std::unique_ptr<DB>>(const Context&, const Config&)>;
// Runs one child process to its end, as process::run does (the same arguments, the limits its
// own).
using ProcessRunner = std::function<Result<void>(
    const Context&, const std::string& program, const std::vector<std::string>& args, const std::string& dir,
    process::Output& output, const Settings& settings, std::span<const std::string_view> withheld)>;

// process::run with its default limits.
Result<void> runChild(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      const std::string& dir, process::Output& output, const Settings& settings,
                      std::span<const std::string_view> withheld);

struct Deps {
  ConfigLoader loadConfig;
  DBOpener openDB;
  std::shared_ptr<Writer> err;  // usage text and error lines; a report's warnings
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
  // What a report takes as now (the call window, the dashboards' dates).
  Clock now = systemNow;
  // The voice provider's detail of one call: the provider readback's only request.
  ProviderFetch fetchCallDetail = fetchVAPICallDetail;
  // The children a report starts (git, the release-risk script).
  ProcessRunner runProcess = runChild;

  // Tells `cause` on `diagnostics`, with every configured secret redacted, unless this run told it
  // already.
  void tell(std::string_view cause) const;
};

}  // namespace tl::ops
