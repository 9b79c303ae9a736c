/*
 * Runs a child program with the given arguments, environment, standard input and working
 * directory, collecting its standard output and error until both close or a timeout passes.
 * ChildVectors builds the argv and envp arrays, which point into the caller's path and args and
 * into its own envStore_, so all of them must outlive the spawn call. runProcess spawns the child
 * with posix_spawnp and then serves the three pipes from a single poll loop. That loop writes
 * input as the pipe accepts it and drains both outputs, so neither pipe fills and stalls the
 * child.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tl::test {

ChildVectors::ChildVectors(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env)
    : envStore_(env) {
  // The test's own values of these variables are appended after the caller's entries, so a name
  // the caller also sets appears twice.
  for (const char* keep : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) envStore_.push_back(std::string(keep) + "=" + v);
  }
  argv_.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv_.push_back(const_cast<char*>(a.c_str()));
  argv_.push_back(nullptr);
  // envStore_ must not grow after this point, because a reallocation could move the strings and
  // leave envp_ pointing at freed memory.
  for (auto& e : envStore_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& input, int timeoutSeconds,
                         const std::string& cwd) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) return {};
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    for (int fd : {inPipe[0], inPipe[1]}) close(fd);
    return {};
  }

  const ChildVectors vectors(path, args, env);

  // The three pipes become the child's standard streams; every other descriptor of the test
  // is close-on-exec. The child starts with default signal dispositions.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // An empty cwd keeps the test's working directory.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  // Restores default handling of every signal in the child, so that the SIGPIPE ignore set below
  // (left over from an earlier call) is not inherited.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, path.c_str(), &actions, &attr, vectors.argv(), vectors.envp());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    ProcessResult failed;
    failed.err = "spawn " + path + ": " + std::strerror(spawned);
    return failed;
  }
  // The parent closes the child's ends, so its reads see end-of-file once the child closes its
  // own.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);

  ProcessResult r;
  size_t written = 0;
  int inFd = inPipe[1];
  // Empty input closes standard input at once, so the child sees end-of-file immediately;
  // otherwise the pipe is made non-blocking, so a write cannot hold the loop past the deadline.
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  // A child that exits before reading all of its input would otherwise end the test with SIGPIPE;
  // instead write fails and the input pipe is closed.
  signal(SIGPIPE, SIG_IGN);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int outFd = outPipe[0], errFd = errPipe[0];
  char buf[65536];
  while (outFd >= 0 || errFd >= 0) {
    std::vector<pollfd> fds;
    if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
    if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
    if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    // The 200 ms timeout lets the deadline be checked again even when no stream is ready.
    if (poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == inFd) {
        const ssize_t n = write(inFd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // Once the last byte is written, or a write fails, standard input is closed so the child
        // sees end-of-file.
        if (n < 0 || written == input.size()) {
          close(inFd);
          inFd = -1;
        }
      } else {
        const ssize_t n = read(p.fd, buf, sizeof buf);
        std::string& dst = (p.fd == outFd) ? r.out : r.err;
        if (n > 0) {
          dst.append(buf, static_cast<size_t>(n));
        } else {
          close(p.fd);
          (p.fd == outFd ? outFd : errFd) = -1;
        }
      }
    }
  }
  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal, including the timeout's SIGKILL, gives -1.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace tl::test
