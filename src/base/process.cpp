#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace tl::process {

namespace {

// The program's path: as given when it holds a "/", else the first executable match on the
// settings' PATH.
std::string lookPath(const std::string& program, const Settings& settings) {
  if (program.find('/') != std::string::npos) return program;
  const std::string pathValue = settings.value("PATH");
  const std::string_view dirs = pathValue;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    const std::string_view dir = end > start ? dirs.substr(start, end - start) : std::string_view(".");
    // Appended piece by piece: GCC 12 warns (-Wrestrict) about `dir + "/" + program` in
    // optimised builds, wrongly.
    std::string candidate;
    candidate.reserve(dir.size() + 1 + program.size());
    candidate.append(dir).append(1, '/').append(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

// The file actions and attributes of one spawn, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Closes a descriptor when it goes out of scope, unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Appends what fits under `limit`; false when the chunk did not fit whole.
bool keepOutput(Output& output, const char* data, size_t n, size_t limit) {
  const size_t room = limit - std::min(limit, output.combined.size());
  output.combined.append(data, std::min(n, room));
  return n <= room;
}

// The environment a child gets: the settings without the variables `withheld` names.
std::vector<std::string> childEnvironment(const Settings& settings, std::span<const std::string_view> withheld) {
  std::vector<std::string> out;
  for (const auto& [name, value] : settings.all()) {
    bool held = false;
    for (const auto w : withheld) held = held || name == w;
    if (!held) out.push_back(name + "=" + value);
  }
  return out;
}

// A started child: its exit is watched through a process descriptor where the kernel has
// them (Linux 5.3), else by polling in short slices; it is reaped exactly once.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Child() {
    if (!reaped_) {
      killGroup();
      reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The descriptor that becomes readable when the child exits; -1 (ignored by poll) without one.
  int pollFd() const { return pidfd_.get(); }
  int pollSlice() const { return pidfd_.get() >= 0 ? 100 : 10; }
  // Whether the child has exited; it stays unreaped.
  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }
  void killGroup() const {
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }
  // Waits for the child and returns its status.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_;
  Fd pidfd_;
  bool reaped_ = false;
};


// Starts the child with its standard input from /dev/null and standard output and standard
// error into `writeEnd`; every other descriptor of ours is close-on-exec. The child starts with
// the default signal dispositions and mask, whatever this process ignores or blocks, in a
// process group of its own, so that it can be ended together with whatever it starts.
Result<pid_t> spawn(const std::string& path, const std::string& program, const std::vector<std::string>& args,
                    int dirFd, int writeEnd, const Settings& settings, std::span<const std::string_view> withheld) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envTexts = childEnvironment(settings, withheld);
  std::vector<char*> envp;
  envp.reserve(envTexts.size() + 1);
  for (auto& e : envTexts) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnSetup setup;
  int rc = ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, writeEnd, 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, writeEnd, 2);
  if (rc == 0 && dirFd >= 0) rc = ::posix_spawn_file_actions_addfchdir_np(&setup.actions, dirFd);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) {
    rc =
        ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  if (rc != 0) return fail(std::string("spawn setup: ") + std::strerror(rc));
  pid_t pid = 0;
  rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return fail("fork/exec " + path + ": " + std::strerror(rc));
  return pid;
}

// Reads what the child writes into `output` until it exits, the context is cancelled, the time
// limit passes or the output bound is reached; returns why the group must be killed, if it
// must. `readEnd` is closed once every writer has closed the pipe.
std::optional<Error> pump(const Context& ctx, Child& child, Fd& readEnd, Output& output, const Limits& limits,
                          std::chrono::milliseconds timeLimit, bool budgetBound) {
  using namespace std::chrono;
  const auto end = steady_clock::now() + timeLimit;
  char buf[65536];
  while (true) {
    if (ctx.cancelled()) return Error(kContextCanceled, ErrorKind::kCancelled);
    const auto left = ceil<milliseconds>(end - steady_clock::now());
    if (left <= milliseconds::zero()) {
      return budgetBound
                 ? Error(budgetSpentText(ctx), ErrorKind::kTimedOut)
                 : Error("time limit of " + std::to_string(duration_cast<seconds>(limits.time).count()) + " s exceeded",
                         ErrorKind::kTimedOut);
    }
    if (child.exited()) return std::nullopt;
    // Slices of at most 100 ms, so that a cancelled context is seen within one.
    pollfd p[2] = {{readEnd.get(), POLLIN, 0}, {child.pollFd(), POLLIN, 0}};
    const int n = ::poll(p, 2, static_cast<int>(std::min<milliseconds::rep>(left.count(), child.pollSlice())));
    if (n < 0 && errno != EINTR) return Error(std::string("poll: ") + std::strerror(errno));
    if (n <= 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Every writer closed the pipe; what is left is to see the child end.
      readEnd.reset();
      continue;
    }
    if (!keepOutput(output, buf, static_cast<size_t>(got), limits.outputBytes)) {
      return Error("output exceeds " + std::to_string(limits.outputBytes) + " bytes");
    }
  }
}

// Kills what is left of the child's group, keeps what the child wrote before it exited (when
// it was not ended early), and reaps it: the outcome of the run.
Result<void> reap(Child& child, Fd& readEnd, Output& output, const Limits& limits, std::optional<Error> ended) {
  // The group goes before the child is reaped, while its id cannot be taken by another.
  child.killGroup();
  if (!ended && readEnd.get() >= 0) {
    // What the child wrote before it exited is in the pipe; a killed grandchild writes no
    // more, and one that escaped the group is not waited for.
    char buf[65536];
    while (true) {
      pollfd p{readEnd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
      const ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
      if (got <= 0) break;
      if (!keepOutput(output, buf, static_cast<size_t>(got), limits.outputBytes)) {
        ended = Error("output exceeds " + std::to_string(limits.outputBytes) + " bytes");
        break;
      }
    }
  }
  readEnd.reset();
  const int status = child.reap();
  if (ended) return std::unexpected(*ended);
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return fail(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return fail("child ended abnormally");
}

}  // namespace

Result<void> run(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                 const std::string& dir, Output& output, const Settings& settings,
                 std::span<const std::string_view> withheld, const Limits& limits) {
  using namespace std::chrono;
  if (ctx.cancelled()) return fail(kContextCanceled, ErrorKind::kCancelled);
  const milliseconds timeLimit = ctx.bound(limits.time);
  const bool budgetBound = timeLimit < limits.time;
  if (timeLimit <= milliseconds::zero()) return fail(budgetSpentText(ctx), ErrorKind::kTimedOut);

  const std::string path = lookPath(program, settings);
  if (path.empty()) return fail("exec: \"" + program + "\": executable file not found in $PATH");

  // The working directory is opened here, so that a missing one is told as such; the child
  // changes into it by descriptor.
  Fd dirFd(dir.empty() ? -1 : ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.empty() && dirFd.get() < 0) return fail("chdir " + dir + ": " + std::strerror(errno));
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  Fd readEnd(pipefd[0]), writeEnd(pipefd[1]);

  auto pid = spawn(path, program, args, dirFd.get(), writeEnd.get(), settings, withheld);
  if (!pid) return std::unexpected(pid.error());
  writeEnd.reset();
  dirFd.reset();
  Child child(*pid);
  std::optional<Error> ended = pump(ctx, child, readEnd, output, limits, timeLimit, budgetBound);
  return reap(child, readEnd, output, limits, std::move(ended));
}

}  // namespace tl::process
