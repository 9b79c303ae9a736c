// tradeloom: the operator command set on the command line.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/settings.h"
#include "ops/budget.h"
#include "ops/cli.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // The settings of the process, read once, before any thread starts; nothing writes them.
  tl::Settings::process();
  try {
    const std::vector<std::string> words(argv + 1, argv + argc);
    // One budget for all the waits of the run.
    const auto budget = tl::ops::timeBudgetFromEnvironment();
    if (!budget) {
      std::fputs(("tradeloom: " + budget.error().text + "\n").c_str(), stderr);
      return 1;
    }
    // At a shell, the causes behind a report's notes go to standard error too.
    tl::ops::CLI cli = tl::ops::New();
    cli.diagnostics = cli.err;
    return cli.Run(tl::Context::background().withBudget(*budget), words);
  } catch (const std::exception& e) {
    std::fputs(e.what(), stderr);
    std::fputs("\n", stderr);
    return 1;
  }
}
