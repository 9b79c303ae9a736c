// tradeloom-mcp: the MCP stdio server.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include "app/launcher.h"
#include "base/settings.h"

int main(int argc, char** argv) {
  // A closed standard output must end the loop with a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The settings of the process, read once, before any thread starts; nothing writes them.
  tl::Settings::process();
  try {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    return tl::app::launch(args);
  } catch (const std::exception& e) {
    // Last resort: nothing is expected to throw this far.
    std::fputs(e.what(), stderr);
    std::fputs("\n", stderr);
    return 1;
  }
}
