/*
 * Formats one request record as a single JSON line and writes such lines to standard error from a
 * background thread. AccessLogWriter guards its queue with one mutex: add appends and counts
 * bytes, run swaps the queue out and writes it unlocked, and the destructor flags a stop and joins
 * once the queue is empty. SessionTagger salts ids with bytes drawn once per process.
 */
#include "mcp/access_log.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace tl::mcp {

namespace {

constexpr size_t kMaxPathBytes = 256;
constexpr size_t kMaxFieldBytes = 64;

// An empty value becomes null. A longer value is cut at bound bytes and then backed off over UTF-8
// continuation bytes: with bound 64 and a three-byte character starting at byte 63, the cut moves
// to 63 and the whole character goes.
void logMember(std::string& out, std::string_view name, std::string_view value, size_t bound) {
  out.append(",\"").append(name).append("\":");
  if (value.empty()) {
    out.append("null");
    return;
  }
  // Cut at a character boundary, so that the JSON stays valid text.
  if (value.size() > bound) {
    size_t cut = bound;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    value = value.substr(0, cut);
  }
  json::appendString(out, value);
}

void logNumber(std::string& out, std::string_view name, uint64_t value) {
  out.append(",\"").append(name).append("\":").append(std::to_string(value));
}

}  // namespace

std::string accessLogLine(const AccessRecord& r) {
  using namespace std::chrono;
  std::string out = "{\"time\":";
  const auto ms = time_point_cast<milliseconds>(r.time);
  // The time is truncated to whole milliseconds and formatted to the second. The remainder then
  // goes in before the final "Z", so a count ending in 042 gives ".042Z".
  std::string when = timefmt::rfc3339Seconds(time_point_cast<microseconds>(ms));
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ms.time_since_epoch().count() % 1000));
  when.insert(when.size() - 1, frac);  // before the "Z"
  json::appendString(out, when);
  logMember(out, "remote", r.remote, kMaxFieldBytes);
  logMember(out, "forwarded_for", r.forwardedFor, kMaxFieldBytes);
  logMember(out, "method", r.method, kMaxFieldBytes);
  logMember(out, "path", r.path, kMaxPathBytes);
  logMember(out, "rpc_method", r.rpcMethod, kMaxFieldBytes);
  logMember(out, "tool", r.tool, kMaxFieldBytes);
  logNumber(out, "status", static_cast<uint64_t>(r.status));
  char duration[32];
  // Seconds are scaled to milliseconds with three decimals, so 0.0123456 s is written as 12.346.
  std::snprintf(duration, sizeof duration, "%.3f", r.seconds * 1000);
  out.append(",\"duration_ms\":").append(duration);
  logNumber(out, "bytes_in", r.bytesIn);
  logNumber(out, "bytes_out", r.bytesOut);
  logMember(out, "session", r.session, kMaxFieldBytes);
  out.append("}\n");
  return out;
}

void writeAccessLine(std::string_view line) {
  while (!line.empty()) {
    // A partial write resumes with the rest, and a write cut short by a signal is retried.
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// thread_ is declared last, so every other member exists before run() starts on the new thread.
AccessLogWriter::AccessLogWriter(std::function<void(std::string_view)> write)
    : write_(std::move(write)), thread_([this] { run(); }) {}

AccessLogWriter::~AccessLogWriter() {
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void AccessLogWriter::add(std::string line) {
  {
    const std::lock_guard lock(mu_);
    // The cap counts bytes waiting, not lines. A line longer than the cap itself is always
    // dropped.
    if (queued_ + line.size() > kMaxQueuedBytes) {
      ++dropped_;
      return;
    }
    queued_ += line.size();
    lines_.push_back(std::move(line));
  }
  cv_.notify_one();
}

void AccessLogWriter::run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || !lines_.empty() || dropped_ > 0; });
    if (lines_.empty() && dropped_ == 0) return;  // stopping, and nothing left
    std::deque<std::string> batch;
    // Taking the whole queue and zeroing queued_ lets add go on while this batch is written
    // unlocked. The drop notice follows the batch.
    batch.swap(lines_);
    queued_ = 0;
    const uint64_t dropped = std::exchange(dropped_, 0);
    lock.unlock();
    for (const auto& line : batch) write_(line);
    if (dropped > 0) write_("access log: " + std::to_string(dropped) + " lines dropped\n");
    lock.lock();
  }
}

SessionTagger::SessionTagger() {
  unsigned char raw[16] = {};
  size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  salt_ = lowerHex(raw, sizeof raw);
}

std::string SessionTagger::tag(std::string_view sessionId) const {
  // An empty id or a failed digest gives an empty tag, which is logged as null.
  if (sessionId.empty()) return "";
  auto digest = sha256Hex(salt_ + std::string(sessionId));
  return digest ? digest->substr(0, 8) : std::string();
}

}  // namespace tl::mcp
