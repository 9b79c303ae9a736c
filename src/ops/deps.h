// What a report works with: the loader of its configuration, the opener of its database, the
// settings its run started from, and where it writes warnings and tells the causes behind what
// it says. The command set's runner (ops/deps.h) is one such value; the reports see only this.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/settings.h"
#include "base/writer.h"
#include "ops/config.h"
#include "ops/database.h"

namespace tl::ops {

using ConfigLoader = std::function<Result<std::shared_ptr<Config>>()>;
using DBOpener = std::function<Result<std::unique_ptr<DB>>(const Context&, const Config&)>;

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

  // Tells `cause` on `diagnostics`, with every configured secret redacted, unless this run told it
  // already.
  void tell(std::string_view cause) const;
};

}  // namespace tl::ops
