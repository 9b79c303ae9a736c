// Runs a built binary as a child process with a clean environment, feeds its standard
// input and collects its standard output, standard error and exit code.
#pragma once

#include <string>
#include <vector>

namespace tl::test {

struct ProcessResult {
  std::string out;
  std::string err;
  int exitCode = -1;  // -1 when it did not exit normally
};

// `env` holds "NAME=value" entries; PATH and HOME are added from the test's environment.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& input, int timeoutSeconds = 60,
                         const std::string& cwd = "");

}  // namespace tl::test
