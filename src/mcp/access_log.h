// The HTTP transport's access log: one JSON object per request, on a line of its own, for a log
// shipper. It names who asked for what and how it ended, and never a key, a token, a query
// string, a tool's arguments or anything a tool returned: the JSON-RPC method and the tool
// are the metrics' labels (a fixed set), the path is cut at 256 bytes, and the session is a
// tag that cannot be turned back into its id.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tl::mcp {

// TRADELOOM_MCP_LOG: "requests" (the default of the HTTP transport) writes the access log,
// "off" does not.
enum class AccessLogMode { kOff, kRequests };

struct AccessRecord {
  std::chrono::system_clock::time_point time;  // when the request began
  std::string_view remote;                     // the connection's address
  std::string_view forwardedFor;               // the client a proxy on this machine named; empty when none
  std::string_view method;                     // the HTTP method; empty when the request was not read
  std::string_view path;                       // without the query; empty when the request was not read
  std::string_view rpcMethod;                  // methodLabel(); empty when none
  std::string_view tool;                       // toolLabel(); empty when none
  int status = 0;
  double seconds = 0;      // from the request's first byte to its reply written
  size_t bytesIn = 0;      // the header block and the body
  size_t bytesOut = 0;     // the reply as written
  std::string_view session;  // SessionTagger::tag(); empty when the request named no session
};

// The line: {"time":...,"remote":...,"forwarded_for":...,"method":...,"path":...,
// "rpc_method":...,"tool":...,"status":...,"duration_ms":...,"bytes_in":...,"bytes_out":...,
// "session":...} and a line feed; unknown members are null. The time is RFC 3339 in UTC with
// milliseconds. Always shorter than 4096 bytes, so that one write(2) to a pipe is atomic.
std::string accessLogLine(const AccessRecord& r);

// Writes `line` to standard error with one write(2) (repeated only for what a signal cut
// short), so that lines of several threads never interleave.
void writeAccessLine(std::string_view line);

// The access log's writer: lines are queued by the threads that answer requests and written by a
// thread of its own, so that a standard error that is slow or not read at all (a full pipe)
// never holds up an answer. At most kMaxQueuedBytes wait; past that, lines are dropped, and how
// many is said in a line of its own ("access log: N lines dropped") once the writer catches up.
class AccessLogWriter {
 public:
  static constexpr size_t kMaxQueuedBytes = size_t{1} << 20;

  // `write` takes each line (default: writeAccessLine).
  explicit AccessLogWriter(std::function<void(std::string_view)> write = writeAccessLine);
  // Writes what is queued, then ends the thread.
  ~AccessLogWriter();
  AccessLogWriter(const AccessLogWriter&) = delete;
  AccessLogWriter& operator=(const AccessLogWriter&) = delete;

  void add(std::string line);

 private:
  void run();
  std::function<void(std::string_view)> write_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  size_t queued_ = 0;
  uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// The session tag of the log: the first 8 hex digits of SHA-256 over a random salt made when
// the process starts and the session id. It groups the lines of one session; it cannot be
// turned back into the id, nor linked to the same session's lines of another process.
class SessionTagger {
 public:
  SessionTagger();
  std::string tag(std::string_view sessionId) const;

 private:
  std::string salt_;
};

}  // namespace tl::mcp
