#include "mcp/framing.h"

#include <gtest/gtest.h>

namespace tl::mcp {
namespace {

// Input served in small pieces, so frames cross read boundaries.
class StringInput final : public InputStream {
 public:
  explicit StringInput(std::string s, size_t piece = 3) : s_(std::move(s)), piece_(piece) {}
  Result<size_t> read(char* buf, size_t len) override {
    const size_t n = std::min({len, piece_, s_.size() - pos_});
    std::copy_n(s_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t piece_;
  size_t pos_ = 0;
};

class StringOutput final : public Writer {
 public:
  std::string out;
  int writes = 0;
  int failAfter = 1 << 30;

 protected:
  Result<void> put(std::string_view d) override {
    if (failAfter == 0) return fail("write stdout: broken pipe");
    --failAfter;
    out.append(d);
    ++writes;
    return {};
  }
};

Config testConfig() {
  Config c;
  c.APIKey = "k";
  c.BaseURL = "http://127.0.0.1:9";
  return c;
}

struct Served {
  std::string out;
  std::string error;  // "" when the loop ended cleanly
  int writes;
};

Served serve(const std::string& input, size_t piece = 3, size_t maxFrame = kMaxFrameBytes) {
  StringInput in(input, piece);
  StringOutput out;
  auto r = ServeStdio(Context::background(), in, out, testConfig(), maxFrame);
  return {out.out, r ? "" : r.error().text, out.writes};
}

const std::string kPingLine = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kPong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
std::string headerFramed(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Framing, AnswersEachRequestInItsOwnFraming) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  } cases[] = {
      {"line", kPingLine + "\n", kPong + "\n"},
      {"line with CRLF", kPingLine + "\r\n", kPong + "\n"},
      {"header", headerFramed(kPingLine), headerFramed(kPong)},
      {"alternating", kPingLine + "\n" + headerFramed(kPingLine) + kPingLine + "\n",
       kPong + "\n" + headerFramed(kPong) + kPong + "\n"},
      {"lower-case header, several CRs",
       "content-length: " + std::to_string(kPingLine.size()) + "\r\r\n\r\n" + kPingLine, headerFramed(kPong)},
      {"other header first", "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
       headerFramed(R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found"}})")},
      {"batch line starts a header block", "[" + kPingLine + "]\n", ""},
      {"later length wins",
       "Content-Length: 99\nContent-Length: " + std::to_string(kPingLine.size()) + "\n\n" + kPingLine,
       headerFramed(kPong)},
      {"blank lines and a line feed after a body", "\n\r\n" + headerFramed(kPingLine) + "\n\n" + kPingLine + "\n",
       headerFramed(kPong) + kPong + "\n"},
      {"indented line", "  \t" + kPingLine + "  \n", kPong + "\n"},
      {"last line without line feed", kPingLine + "\n" + kPingLine, kPong + "\n" + kPong + "\n"},
      {"trailing spaces only at the end", kPingLine + "\n   ", kPong + "\n"},
      {"zero length", "Content-Length: 0\r\n\r\n",
       headerFramed(R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON-RPC payload"}})")},
      {"notification",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n" +
           headerFramed(R"({"method":"notifications/initialized","id":3})"),
       ""},
      {"end inside header block", "Content-Length: 5\r\n", ""},
      {"end before body", "Content-Length: 5\r\n\r\n", ""},
      {"empty input", "", ""},
  };
  for (const auto& c : cases) {
    for (size_t piece : {1u, 4096u}) {
      SCOPED_TRACE(c.name + " piece=" + std::to_string(piece));
      const Served s = serve(c.input, piece);
      EXPECT_EQ(s.error, "");
      EXPECT_EQ(s.out, c.want);
    }
  }
}

TEST(Framing, FramingErrorsEndTheLoopAfterEarlierReplies) {
  struct Case {
    std::string name;
    std::string input;
    std::string error;
  } cases[] = {
      {"spaces only", "   \n", "invalid frame header:    "},
      {"batch line then a blank line", "[{\"id\":1}]\n\n", "missing Content-Length header"},
      {"batch line without colon", "[1]\n", "invalid frame header: [1]"},
      {"no colon in block", "Content-Length: 2\r\nbogus\r\n\r\n{}", "invalid frame header: bogus"},
      {"unparsable length", "Content-Length: abc\r\n\r\n", "invalid Content-Length header: expected integer"},
      {"huge length", "Content-Length: 99999999999999999999\r\n\r\n",
       "invalid Content-Length header: value out of range"},
      {"negative length", "Content-Length: -1\r\n\r\n", "missing Content-Length header"},
      {"no length", "Content-Type: x\r\n\r\n{}", "missing Content-Length header"},
      {"length over the bound", "Content-Length: 9000000000\r\n\r\n",
       "frame too large: Content-Length 9000000000 exceeds 67108864 bytes"},
      {"body cut short", "Content-Length: 10\r\n\r\n{\"a\"", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Served s = serve(kPingLine + "\n" + c.input, 4096);
    EXPECT_EQ(s.out, kPong + "\n");
    EXPECT_EQ(s.error, c.error);
  }
}

TEST(Framing, LengthDigitsMayBeFollowedByOtherCharacters) {
  const Served s = serve("Content-Length: +" + std::to_string(kPingLine.size()) + "; charset\r\n\r\n" + kPingLine);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.out, headerFramed(kPong));
}

// The bound at a small size (the real one is checked through the binary): a frame of exactly
// the bound passes, one byte more ends the loop, however the input is cut.
TEST(Framing, AFrameOverTheBoundEndsTheLoopWithoutExhaustingMemory) {
  constexpr size_t kBound = 100;
  const std::string exact = kPingLine + std::string(kBound - kPingLine.size() - 1, ' ') + "\n";  // the line feed counts
  const std::string over = kPingLine + std::string(kBound - kPingLine.size(), ' ') + "\n";
  struct Case {
    std::string name;
    std::string input;
    std::string out, error;
  } cases[] = {
      {"line at the bound", exact, kPong + "\n", ""},
      {"line over the bound", over + kPingLine + "\n", "", "frame too large: a line exceeds 100 bytes"},
      {"unended line over the bound", std::string(5000, '{'), "", "frame too large: a line exceeds 100 bytes"},
      {"body at the bound", "Content-Length: 100\r\n\r\n" + exact, headerFramed(kPong), ""},
      {"body over the bound", "Content-Length: 101\r\n\r\n" + over, "",
       "frame too large: Content-Length 101 exceeds 100 bytes"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {1u, 7u, 4096u}) {
      SCOPED_TRACE(c.name + " piece=" + std::to_string(piece));
      const Served s = serve(c.input, piece, kBound);
      EXPECT_EQ(s.out, c.out);
      EXPECT_EQ(s.error, c.error);
    }
  }
}

TEST(Framing, EveryReplyIsOneWriteAndAWriteFailureEndsTheLoop) {
  StringInput in(kPingLine + "\n" + kPingLine + "\n" + kPingLine + "\n", 4096);
  StringOutput out;
  out.failAfter = 1;
  auto r = ServeStdio(Context::background(), in, out, testConfig());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "write stdout: broken pipe");
  EXPECT_EQ(out.out, kPong + "\n");
  EXPECT_EQ(out.writes, 1);
}

TEST(Framing, RefusedConfigurationReadsNothing) {
  StringInput in(kPingLine + "\n");
  StringOutput out;
  Config c = testConfig();
  c.APIKey = "  ";
  auto r = ServeStdio(Context::background(), in, out, c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "TRADELOOM_API_KEY is required");
  EXPECT_EQ(out.out, "");
}

TEST(Framing, CancelledContextStopsBetweenFrames) {
  StringInput in(kPingLine + "\n");
  StringOutput out;
  const Context ctx = Context::cancellable();
  ctx.cancel();
  auto r = ServeStdio(ctx, in, out, testConfig());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "context canceled");
}

}  // namespace
}  // namespace tl::mcp
