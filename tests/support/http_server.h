// tradeloom-mcp started with --http as a service manager starts it (standard input from
// /dev/null), the URL read from its "listening on" line, and a raw HTTP/1.1 client that sends
// exactly the bytes a test gives, so that malformed, oversized and stalled requests can be
// made.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tl::test {

class ServerProcess {
 public:
  // Starts `path` with `args` and `env` ("NAME=value"; PATH, HOME and the sanitizer options
  // are added) and waits up to 60 s for the line "tradeloom-mcp: listening on URL".
  ServerProcess(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::string& cwd = "");
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool listening() const { return port_ > 0; }
  const std::string& url() const { return url_; }  // "http://127.0.0.1:PORT/mcp"
  int port() const { return port_; }
  // Sends `sig` and waits up to `timeout` for the exit; returns the exit code, or -1 when the
  // process did not exit normally in time (it is then killed).
  int stop(int sig, std::chrono::seconds timeout = std::chrono::seconds(20));
  // Sends `sig` and returns at once.
  void signal(int sig);
  // Waits up to `timeout` for an exit without signalling; returns the code or -1.
  int wait(std::chrono::seconds timeout);
  // Everything written to standard error so far.
  std::string err() const;

 private:
  void pump();
  pid_t pid_ = -1;
  int errFd_ = -1;
  int port_ = 0;
  std::string url_;
  int exitCode_ = -2;  // -2: still running
  std::thread reader_;
  mutable std::mutex mu_;
  std::string err_;
};

struct RawResponse {
  int status = 0;                              // 0 when no whole response arrived
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& lowerName) const;
};

class RawConnection {
 public:
  explicit RawConnection(int port);  // connects to 127.0.0.1:port
  // Connects to 127.0.0.1:port from the loopback address `from` (say "127.0.0.2"), so that a
  // test can be several clients.
  RawConnection(int port, const std::string& from);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes`; false when the connection refused them.
  bool send(const std::string& bytes);
  // Reads one response (status line, headers, a body of Content-Length bytes) within `timeout`.
  // With `withBody` false, the status line and headers only (a reply to HEAD, or a 100).
  RawResponse read(std::chrono::seconds timeout = std::chrono::seconds(30), bool withBody = true);
  // Waits up to `timeout` for the server to close the connection; true when it did.
  bool waitClosed(std::chrono::seconds timeout);

 private:
  int fd_ = -1;
  std::string buffered_;
};

// A whole request: "METHOD /mcp HTTP/1.1", Host 127.0.0.1:port, the given headers, a
// Content-Length for the body.
std::string rawRequest(const std::string& method, int port, const std::vector<std::string>& headers,
                       const std::string& body);
// A POST of a JSON-RPC message with Content-Type application/json, the given further headers.
std::string rawPost(int port, const std::string& body, const std::vector<std::string>& headers = {});

}  // namespace tl::test
