// tradeloom: the operator command set on the command line.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "base/context.h"
#include "ops/cli.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const std::vector<std::string> words(argv + 1, argv + argc);
    return tl::ops::New().Run(tl::Context::background(), words);
  } catch (const std::exception& e) {
    std::fputs(e.what(), stderr);
    std::fputs("\n", stderr);
    return 1;
  }
}
