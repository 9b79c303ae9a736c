/*
 * Serves MCP over a byte stream by cutting it into frames and framing each reply the same way.
 * FrameReader keeps one buffer whose unread bytes start at pos_; fill() first compacts the buffer,
 * then reads more. readLine and readExact both build on fill(). readFrame treats a line that
 * begins with '{' as a whole JSON message, and any other line as the first header of a
 * Content-Length frame. ServeStdio holds small replies and flushes them from the reader's
 * beforeRead hook, so they go out before any read that might wait.
 */
#include "mcp/framing.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/text.h"

namespace tl::mcp {

namespace {

constexpr size_t kFrameReadChunk = 64 * 1024;

std::string tooLarge(std::string_view what, size_t bound) {
  return "frame too large: " + std::string(what) + " exceeds " + std::to_string(bound) + " bytes";
}

// Compares ASCII letters only, so "content-length" matches "Content-Length"; other bytes must be
// equal.
bool equalsFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A decimal integer: an optional sign and at least one digit; what follows the digits is
// ignored. Fails with "expected integer" or "value out of range".
Result<int64_t> parseLeadingInt(std::string_view s) {
  const bool sign = !s.empty() && (s.front() == '+' || s.front() == '-');
  // A lone sign or a non-digit start fails here; "12abc" yields 12 because the trailing text is
  // ignored.
  if (s.size() <= (sign ? 1u : 0u) || s[sign ? 1 : 0] < '0' || s[sign ? 1 : 0] > '9') return fail("expected integer");
  // from_chars takes a minus sign but no plus sign, and stops at the first non-digit.
  const char* first = s.data() + (s.front() == '+' ? 1 : 0);
  int64_t v = 0;
  // Overflow, as in "99999999999999999999", is the only failure left here.
  if (std::from_chars(first, s.data() + s.size(), v).ec != std::errc()) return fail("value out of range");
  return v;
}

}  // namespace

Result<size_t> FdInput::read(char* buf, size_t len) {
  while (true) {
    const ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    // A read interrupted by a signal is retried, not reported.
    if (errno == EINTR) continue;
    return fail(std::string("read stdin: ") + std::strerror(errno));
  }
}

Result<bool> FrameReader::fill() {
  if (beforeRead_) beforeRead_();
  // Compacting invalidates every view into buf_, which is why a Line or a line Frame lasts only
  // until the next read.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // The read lands in the buffer's spare room, which is not zeroed first: a peer that sends a
  // byte at a time costs a read each, not a 64 KiB fill each.
  const size_t old = buf_.size();
  Result<size_t> n = size_t{0};
  buf_.resize_and_overwrite(old + kFrameReadChunk, [&](char* p, size_t) {
    n = in_.read(p + old, kFrameReadChunk);
    // The new size is the old bytes plus what was read, clamped to the chunk; a failed read leaves
    // the size at `old`.
    return old + (n ? std::min(*n, kFrameReadChunk) : 0);
  });
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Result<FrameReader::Line> FrameReader::readLine() {
  size_t scanned = pos_;
  while (true) {
    const size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      // The length runs from pos_ and includes the line feed, so a line of exactly max_ bytes
      // passes.
      if (nl + 1 - pos_ > max_) return fail(tooLarge("a line", max_));
      Line line{std::string_view(buf_).substr(pos_, nl + 1 - pos_), true};
      pos_ = nl + 1;
      return line;
    }
    // Checked before reading more, so a line without a line feed cannot grow the buffer much past
    // max_ plus one chunk.
    if (buf_.size() - pos_ > max_) return fail(tooLarge("a line", max_));
    scanned = buf_.size();
    const size_t before = pos_;
    auto more = fill();
    // Example: pos_=10 and size 30 give scanned=30; after fill() drops 10 bytes, the scan resumes
    // at 20.
    scanned -= before;  // fill() moved the unread bytes to the front
    if (!more) return std::unexpected(more.error());
    // At end of input, the unterminated remainder is returned with complete=false.
    if (!*more) {
      Line line{std::string_view(buf_).substr(pos_), false};
      pos_ = buf_.size();
      return line;
    }
  }
}

Result<std::string> FrameReader::readExact(size_t n) {
  while (buf_.size() - pos_ < n) {
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  const size_t take = std::min(n, buf_.size() - pos_);
  std::string out = buf_.substr(pos_, take);
  pos_ += take;
  return out;
}

Result<std::string> readContentLengthFrame(FrameReader& r, std::string line) {
  std::optional<int64_t> length;
  // Headers end at the first empty line. Unknown headers are skipped, and a later Content-Length
  // replaces an earlier one.
  while (!line.empty()) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return fail("invalid frame header: " + line);
    const std::string_view name = trimSpace(std::string_view(line).substr(0, colon));
    if (equalsFoldASCII(name, "Content-Length")) {
      auto v = parseLeadingInt(trimSpace(std::string_view(line).substr(colon + 1)));
      if (!v) return wrap("invalid Content-Length header", v.error());
      length = *v;
    }
    auto next = r.readLine();
    if (!next) return std::unexpected(next.error());
    if (!next->complete) return fail("end of input", ErrorKind::kEndOfInput);
    // The next header is stored as an owned copy because the view dies at the next read.
    line = std::string(trimTrailingCRLF(next->text));
  }
  if (!length || *length < 0) return fail("missing Content-Length header");
  if (static_cast<uint64_t>(*length) > r.maxFrameBytes()) {
    return fail(tooLarge("Content-Length " + std::to_string(*length), r.maxFrameBytes()));
  }
  const auto n = static_cast<size_t>(*length);
  auto body = r.readExact(n);
  if (!body) return std::unexpected(body.error());
  if (body->size() < n) {
    // No body bytes at all is a clean end; a body cut off partway is "unexpected EOF".
    if (body->empty() && n > 0) return fail("end of input", ErrorKind::kEndOfInput);
    return fail("unexpected EOF");
  }
  return body;
}

Result<Frame> readFrame(FrameReader& r) {
  while (true) {
    auto got = r.readLine();
    if (!got) return std::unexpected(got.error());
    // Trailing whitespace with no line feed counts as a clean end, not a malformed frame.
    if (!got->complete && trimSpace(got->text).empty()) return fail("end of input", ErrorKind::kEndOfInput);
    const std::string_view line = trimTrailingCRLF(got->text);
    if (line.empty()) continue;
    const std::string_view trimmed = trimSpace(line);
    // The body is a view into the reader's buffer, valid until the next read.
    if (!trimmed.empty() && trimmed.front() == '{') return Frame{trimmed, true, {}};
    auto body = readContentLengthFrame(r, std::string(line));
    if (!body) return std::unexpected(body.error());
    return Frame{{}, false, std::move(*body)};
  }
}

void appendFrame(std::string& out, std::string_view reply, bool lineFramed) {
  // Example: the reply "{}" becomes "Content-Length: 2\r\n\r\n{}".
  if (!lineFramed) out.append("Content-Length: ").append(std::to_string(reply.size())).append("\r\n\r\n");
  out.append(reply);
  if (lineFramed) out.push_back('\n');
}

Result<void> writeFrame(Writer& out, std::string& reply, bool lineFramed) {
  if (lineFramed) {
    // The line feed goes onto the caller's string, so the frame goes out in one write without a
    // copy.
    reply.push_back('\n');
    out.write(reply);
  } else {
    std::string frame;
    appendFrame(frame, reply, false);
    out.write(frame);
  }
  if (const auto& failed = out.failure()) return std::unexpected(*failed);
  return {};
}

Result<void> ServeStdio(const Context& ctx, InputStream& in, Writer& out, Config cfg, size_t maxFrameBytes) {
  auto server = New(std::move(cfg));
  if (!server) return std::unexpected(server.error());
  FrameReader reader(in, maxFrameBytes);
  std::string held;  // replies not yet written
  // Sends what is held; false when a write failed, now or before.
  const std::function<bool()> send = [&] {
    if (!held.empty()) {
      out.write(held);
      held.clear();
    }
    return !out.failure();
  };
  reader.beforeRead([&] { send(); });
  // Every way out sends what is held first; a failed write is the outcome unless another
  // failure came first.
  const auto leave = [&](Result<void> r) -> Result<void> {
    send();
    if (r && out.failure()) return std::unexpected(*out.failure());
    return r;
  };
  while (true) {
    // Cancellation is noticed only between frames.
    if (ctx.cancelled()) return leave(fail(kContextCanceled, ErrorKind::kCancelled));
    auto frame = readFrame(reader);
    if (!frame) {
      if (frame.error().kind == ErrorKind::kEndOfInput) return leave({});
      return leave(std::unexpected(frame.error()));
    }
    auto reply = server->handle(frame->body(), Context::background(), nullptr, send);
    // A write failure inside handle ends the loop at once.
    if (const auto& failed = out.failure()) return std::unexpected(*failed);
    if (!reply) continue;
    if (reply->size() >= kHeldReplyBytes) {
      // A large reply is written as it is, not copied.
      send();
      TL_TRY_VOID(writeFrame(out, *reply, frame->lineFramed));
      continue;
    }
    appendFrame(held, *reply, frame->lineFramed);
    if (held.size() >= kHeldReplyBytes) send();
    if (const auto& failed = out.failure()) return std::unexpected(*failed);
  }
}

}  // namespace tl::mcp
