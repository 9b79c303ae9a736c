// The stdio serve loop: cuts the input into line-framed or Content-Length-framed
// messages, hands each body to the dispatcher, and answers in the framing of the request.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/writer.h"
#include "mcp/server.h"

namespace tl::mcp {

// The largest line and the largest Content-Length accepted: 64 MiB. A frame over it ends
// the loop with an error instead of exhausting memory.
inline constexpr size_t kMaxFrameBytes = size_t{64} << 20;

// A source of bytes: read returns the number of bytes read, 0 at the end of the input.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<size_t> read(char* buf, size_t len) = 0;
};

// Standard input as a stream.
class FdInput final : public InputStream {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  Result<size_t> read(char* buf, size_t len) override;

 private:
  int fd_;
};

// A buffered reader of lines and exact byte counts, with the largest frame it accepts
// (kMaxFrameBytes unless a test chooses a smaller one).
class FrameReader {
 public:
  explicit FrameReader(InputStream& in, size_t maxFrameBytes = kMaxFrameBytes) : in_(in), max_(maxFrameBytes) {}
  size_t maxFrameBytes() const { return max_; }

  struct Line {
    std::string_view text;  // with its line feed, when one was found; valid until the next read
    bool complete;          // false when the input ended before a line feed
  };
  // Reads up to and including the next line feed. Fails on a read error or a line longer
  // than the largest frame.
  Result<Line> readLine();
  // Reads exactly n bytes; returns fewer only when the input ended.
  Result<std::string> readExact(size_t n);
  // `f` is called before each read of the input, which may wait for the peer: a caller that
  // holds replies back sends them first.
  void beforeRead(std::function<void()> f) { beforeRead_ = std::move(f); }

 private:
  Result<bool> fill();  // false at the end of the input

  std::function<void()> beforeRead_;
  InputStream& in_;
  size_t max_;
  std::string buf_;
  size_t pos_ = 0;
};

// One frame's body: a view into the reader's buffer for a line frame (valid until the next
// read), or the header-framed body held in `owned`.
struct Frame {
  std::string_view line;  // the line frame's body
  bool lineFramed;
  std::string owned;  // the header frame's body

  std::string_view body() const { return lineFramed ? line : std::string_view(owned); }
};

// Reads one frame. Fails with kEndOfInput at a clean end of the input, or with
// "invalid frame header: %s", "invalid Content-Length header: %s",
// "missing Content-Length header", "unexpected EOF" or a too-large-frame text.
Result<Frame> readFrame(FrameReader& r);
Result<std::string> readContentLengthFrame(FrameReader& r, std::string firstLine);

// Writes one reply in the given framing, as one write; a line frame's line feed is appended
// to `reply` itself. Fails with the writer's failure, this write's or an earlier one.
Result<void> writeFrame(Writer& out, std::string& reply, bool lineFramed);
// Appends one reply in the given framing to `out`.
void appendFrame(std::string& out, std::string_view reply, bool lineFramed);

// Replies held back at most, in bytes, while further requests wait in the input.
inline constexpr size_t kHeldReplyBytes = 64 * 1024;

// Builds the Server and serves until the input ends (no error), the context is found
// cancelled ("context canceled"), or a read, framing or write error occurs (that error).
// `maxFrameBytes` is the frame bound; tests choose a small one.
// While requests are already waiting in the input (a client that sends several before
// reading), their replies go out together, in as few writes as they fill: every reply is sent
// before the input is read again (which may wait), before a tool call (which may take its
// whole time budget), once kHeldReplyBytes are held, and at the end.
Result<void> ServeStdio(const Context& ctx, InputStream& in, Writer& out, Config cfg,
                        size_t maxFrameBytes = kMaxFrameBytes);

}  // namespace tl::mcp
