#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tl::process {

namespace {

// The program's path: as given when it holds a "/", else the first executable match on PATH.
std::string lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

}  // namespace

Result<void> run(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                 const std::string& dir, Output& output) {
  const std::string path = lookPath(program);
  if (path.empty()) return fail("exec: \"" + program + "\": executable file not found in $PATH");

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  // The child reports a failed chdir or exec through this pipe; it closes on a successful exec.
  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return fail(std::string("pipe: ") + std::strerror(errno));
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {pipefd[0], pipefd[1], errpipe[0], errpipe[1]}) ::close(fd);
    return fail(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    int report[2] = {0, 0};  // {stage: 1 chdir, 2 exec; errno}
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
      report[0] = 1;
      report[1] = errno;
    } else {
      ::execve(path.c_str(), argv.data(), environ);
      report[0] = 2;
      report[1] = errno;
    }
    (void)!::write(errpipe[1], report, sizeof report);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  ::close(errpipe[1]);

  char buf[65536];
  bool killed = false;
  while (true) {
    pollfd p{pipefd[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (!killed && ctx.cancelled()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (ready <= 0) continue;
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n > 0) {
      output.combined.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipefd[0]);

  int childErr[2] = {0, 0};
  const ssize_t got = ::read(errpipe[0], childErr, sizeof childErr);
  ::close(errpipe[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    if (childErr[0] == 1) return fail("chdir " + dir + ": " + std::strerror(childErr[1]));
    return fail("fork/exec " + path + ": " + std::strerror(childErr[1]));
  }
  if (killed) return fail(kContextCanceled, ErrorKind::kCancelled);
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return fail(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return fail("child ended abnormally");
}

}  // namespace tl::process
