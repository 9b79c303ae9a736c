/*
 * Test helpers that launch the HTTP server and talk raw HTTP/1.1 to it. ServerProcess spawns the
 * program with stdin and stdout on /dev/null and stderr on a pipe. It waits up to 60 s for the
 * listening line to learn the URL and port, then a reader thread keeps appending stderr to err_
 * under mu_. wait, signal, stop and the destructor share exitCode_, where -2 marks a child not yet
 * reaped. RawConnection writes requests byte for byte and parses one response per read, keeping
 * surplus bytes for the next call.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstring>

#include "support/process.h"

namespace tl::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 so that poll returns at once after the deadline; a negative timeout would make poll
// wait forever.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

constexpr std::string_view kListening = "tradeloom-mcp: listening on ";

}  // namespace

ServerProcess::ServerProcess(const std::string& path, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const std::string& cwd) {
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return;
  const ChildVectors vectors(path, args, env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The dup2 onto fd 2 gives the child a pipe end without close-on-exec. The O_CLOEXEC originals
  // are closed at exec.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Resets every signal to default and unblocks all of them, so the child does not inherit the
  // ignored SIGPIPE the parent sets below, since ignored dispositions survive exec.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int spawned = posix_spawn(&pid_, path.c_str(), &actions, &attr, vectors.argv(), vectors.envp());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent drops its write end so that reads see end of file once the child and its stderr are
  // gone.
  close(errPipe[1]);
  // posix_spawn returns its error number instead of setting errno.
  if (spawned != 0) {
    close(errPipe[0]);
    pid_ = -1;
    err_ = "spawn " + path + ": " + std::strerror(spawned);
    return;
  }
  errFd_ = errPipe[0];
  ::signal(SIGPIPE, SIG_IGN);

  // The listening line comes first, or an error line and the exit.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  std::string seen;
  char buf[4096];
  while (true) {
    const size_t at = seen.find(kListening);
    const size_t nl = at == std::string::npos ? std::string::npos : seen.find('\n', at);
    if (nl != std::string::npos) {
      url_ = seen.substr(at + kListening.size(), nl - at - kListening.size());
      const size_t colon = url_.rfind(':');
      port_ = std::atoi(url_.c_str() + colon + 1);
      break;
    }
    pollfd p{errFd_, POLLIN, 0};
    // A timeout or end of file ends the wait with url_ left empty, and err_ then holds whatever
    // the server printed.
    if (poll(&p, 1, msLeft(deadline)) <= 0) break;
    const ssize_t n = ::read(errFd_, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  err_ = seen;
  // err_ is written before the reader thread exists, so no lock is needed here.
  reader_ = std::thread([this] { pump(); });
}

// Reads until end of file, retrying after signal interrupts. The lock is needed because err() may
// read concurrently.
void ServerProcess::pump() {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(errFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const std::lock_guard lock(mu_);
    err_.append(buf, static_cast<size_t>(n));
  }
}

std::string ServerProcess::err() const {
  const std::lock_guard lock(mu_);
  return err_;
}

// Polls every 10 ms rather than blocking. A timeout returns -1 and leaves exitCode_ at -2 so a
// later call can try again, and a death by signal is reported as -1. The reader is joined after
// reaping so that err() then holds all output.
int ServerProcess::wait(std::chrono::seconds timeout) {
  if (pid_ < 0) return -1;
  if (exitCode_ != -2) return exitCode_;
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  while (true) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return -1;
    usleep(10000);
  }
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (reader_.joinable()) reader_.join();
  return exitCode_;
}

// Only an unreaped child is signalled, since a reaped pid may already belong to another process.
void ServerProcess::signal(int sig) {
  if (pid_ > 0 && exitCode_ == -2) ::kill(pid_, sig);
}

int ServerProcess::stop(int sig, std::chrono::seconds timeout) {
  if (pid_ < 0) return -1;
  if (exitCode_ == -2) ::kill(pid_, sig);
  const int code = wait(timeout);
  // If the signal did not end the child in time, SIGKILL and a blocking waitpid reap it. The
  // caller still gets -1 from the timed-out wait.
  if (code == -1 && exitCode_ == -2) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    exitCode_ = -1;
    if (reader_.joinable()) reader_.join();
  }
  return code;
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && exitCode_ == -2) stop(SIGKILL, std::chrono::seconds(10));
  if (reader_.joinable()) reader_.join();
  if (errFd_ >= 0) close(errFd_);
}

// read stores names lowercased, so lookups must pass lowercase names.
std::string RawResponse::header(const std::string& lowerName) const {
  const auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

RawConnection::RawConnection(int port) : RawConnection(port, "") {}

// A non-empty from binds that local address before connecting. Any failure leaves fd_ at -1 for
// the later calls.
RawConnection::RawConnection(int port, const std::string& from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into a false return instead of
// SIGPIPE.
bool RawConnection::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the blank line, parses headers with lowercase names and leading spaces skipped, then
// waits for content-length body bytes when withBody is set. Status "HTTP/1.1 200 OK" yields 200
// from offset 9. A timeout returns the response with only what was parsed so far.
RawResponse RawConnection::read(std::chrono::seconds timeout, bool withBody) {
  const auto deadline = Clock::now() + timeout;
  RawResponse r;
  auto more = [&]() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, msLeft(deadline)) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return r;
  }
  const std::string head = buffered_.substr(0, end);
  size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    const std::string line = head.substr(pos, e - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      r.headers[name] = line.substr(v);
    }
    pos = e + 2;
  }
  const size_t length = withBody ? static_cast<size_t>(std::atoll(r.header("content-length").c_str())) : 0;
  while (buffered_.size() < end + 4 + length) {
    if (!more()) return r;
  }
  r.body = buffered_.substr(end + 4, length);
  // Bytes past this response stay buffered for the next read.
  buffered_.erase(0, end + 4 + length);
  if (statusLine.size() >= 12) r.status = std::atoi(statusLine.c_str() + 9);
  return r;
}

// Data still arriving is discarded. End of file or a reset counts as closed, and a timeout returns
// false.
bool RawConnection::waitClosed(std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  while (true) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, msLeft(deadline)) <= 0) return false;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

std::string rawRequest(const std::string& method, int port, const std::vector<std::string>& headers,
                       const std::string& body) {
  std::string r = method + " /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  // A POST always carries Content-Length, even "0" for an empty body, and any other method carries
  // it only when a body is present.
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n" + body;
  return r;
}

std::string rawPost(int port, const std::string& body, const std::vector<std::string>& headers) {
  // JSON content type and an Accept of JSON or event stream come first, with the caller's headers
  // appended after them.
  std::vector<std::string> all{"Content-Type: application/json", "Accept: application/json, text/event-stream"};
  all.insert(all.end(), headers.begin(), headers.end());
  return rawRequest("POST", port, all, body);
}

}  // namespace tl::test
