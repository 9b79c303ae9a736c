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

// The argument and environment vectors of a child of a test, for posix_spawn: `path` and `args`,
// and `env` ("NAME=value" entries) with PATH, HOME and the sanitizers' options added from the
// test's environment. `path` and `args` must outlive it.
class ChildVectors {
 public:
  ChildVectors(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env);
  ChildVectors(const ChildVectors&) = delete;
  ChildVectors& operator=(const ChildVectors&) = delete;

  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> envStore_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// `env` holds "NAME=value" entries; PATH, HOME and the sanitizers' options are added from the
// test's environment.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& input, int timeoutSeconds = 60,
                         const std::string& cwd = "");

}  // namespace tl::test
