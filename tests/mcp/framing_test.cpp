#include "mcp/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tl::mcp {
namespace {

// Input served in small pieces, so frames cross read boundaries.
class StringInput final : public InputStream {
 public:
  explicit StringInput(std::string s, size_t piece = 3) : s_(std::move(s)), piece_(piece) {}
  std::string errorAtEnd;  // when set, a read past the input fails with it instead of ending
  Result<size_t> read(char* buf, size_t len) override {
    if (pos_ == s_.size() && !errorAtEnd.empty()) return fail(errorAtEnd);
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

// A failed read ends the loop with its error, after the replies to the frames read whole,
// wherever the read that fails falls: inside a line, a header block or a body.
TEST(Framing, AReadErrorEndsTheLoopAfterEarlierReplies) {
  for (const std::string& rest : {std::string(R"({"jsonrpc")"), std::string("Content-Length: 10\r\n"),
                                  std::string("Content-Length: 10\r\n\r\n{\"a\"")}) {
    for (size_t piece : {1u, 4096u}) {
      SCOPED_TRACE(rest + " piece=" + std::to_string(piece));
      StringInput in(kPingLine + "\n" + rest, piece);
      in.errorAtEnd = "read stdin: Input/output error";
      StringOutput out;
      auto r = ServeStdio(Context::background(), in, out, testConfig());
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, "read stdin: Input/output error");
      EXPECT_EQ(out.out, kPong + "\n");
    }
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

TEST(Framing, RequestsWaitingInTheInputAreAnsweredInOneWriteAndAWriteFailureEndsTheLoop) {
  StringInput in(kPingLine + "\n" + kPingLine + "\n" + kPingLine + "\n", 4096);
  StringOutput out;
  auto r = ServeStdio(Context::background(), in, out, testConfig());
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(out.out, kPong + "\n" + kPong + "\n" + kPong + "\n");
  EXPECT_EQ(out.writes, 1);

  StringInput in2(kPingLine + "\n" + kPingLine + "\n", 4096);
  StringOutput broken;
  broken.failAfter = 0;
  auto failed = ServeStdio(Context::background(), in2, broken, testConfig());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "write stdout: broken pipe");
}

// Input in fixed pieces that notes, at each read, what had been written by then.
class WatchedInput final : public InputStream {
 public:
  WatchedInput(std::vector<std::string> pieces, const StringOutput& out) : pieces_(std::move(pieces)), out_(out) {}
  std::vector<std::string> seen;  // the output at each read
  Result<size_t> read(char* buf, size_t len) override {
    seen.push_back(out_.out);
    if (next_ == pieces_.size()) return size_t{0};
    const std::string& p = pieces_[next_++];
    if (p.size() > len) return fail("piece too large for the test");
    std::copy(p.begin(), p.end(), buf);
    return p.size();
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  const StringOutput& out_;
};

std::string pingWithId(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
std::string pongWithId(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})"; }

// No reply waits on the client: all of them are written before the input is read again, which
// may wait for the client, whatever the framing; and before a tool runs, which may take its
// whole time budget.
TEST(Framing, RepliesAreWrittenBeforeAnyReadAndBeforeAToolRuns) {
  StringOutput out;
  WatchedInput in({pingWithId(1) + "\n" + headerFramed(pingWithId(2)), pingWithId(3) + "\n" + "Content-Length: 40\r\n",
                   "\r\n" + pingWithId(4)},
                  out);
  auto r = ServeStdio(Context::background(), in, out, testConfig());
  ASSERT_TRUE(r.has_value()) << r.error().text;
  const std::string one = pongWithId(1) + "\n", two = headerFramed(pongWithId(2)), three = pongWithId(3) + "\n";
  ASSERT_EQ(in.seen.size(), 4u);
  EXPECT_EQ(in.seen[0], "");
  EXPECT_EQ(in.seen[1], one + two);
  EXPECT_EQ(in.seen[2], one + two + three);  // the rest of a frame may wait for the client too
  EXPECT_EQ(out.writes, 3);

  // A tool call: what is held goes out before the tool runs; if it cannot, the tool never runs.
  const std::string call = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"get_sales_dashboard"}})";
  for (const bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "writable" : "broken");
    StringOutput sink;
    sink.failAfter = writable ? 1 << 30 : 0;
    WatchedInput calls({pingWithId(1) + "\n" + call + "\n" + pingWithId(2) + "\n"}, sink);
    Config c = testConfig();
    c.OperatorTools = true;
    std::vector<std::string> atCall;
    c.OperatorRunners["get_sales_dashboard"] = [&](const Context&) -> Result<json::Value> {
      atCall.push_back(sink.out);
      return json::Value::object();
    };
    auto served = ServeStdio(Context::background(), calls, sink, c);
    if (writable) {
      ASSERT_TRUE(served.has_value()) << served.error().text;
      EXPECT_EQ(atCall, std::vector<std::string>{pongWithId(1) + "\n"});
      EXPECT_EQ(sink.out.substr(0, one.size()), one);
      EXPECT_TRUE(sink.out.ends_with(pongWithId(2) + "\n"));
    } else {
      ASSERT_FALSE(served.has_value());
      EXPECT_EQ(served.error().text, "write stdout: broken pipe");
      EXPECT_TRUE(atCall.empty());
    }
  }
}

// A reply larger than what is held back is written as it is, after what was held and before
// what follows, in either framing.
TEST(Framing, ALargeReplyKeepsItsPlace) {
  const std::string big(kHeldReplyBytes, 'x');
  const std::string call = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"get_sales_dashboard"}})";
  StringOutput out;
  StringInput in(pingWithId(1) + "\n" + headerFramed(call) + pingWithId(2) + "\n", 1 << 20);
  Config c = testConfig();
  c.OperatorTools = true;
  c.OperatorRunners["get_sales_dashboard"] = [&](const Context&) -> Result<json::Value> {
    return json::Value{{"text", big}};
  };
  auto r = ServeStdio(Context::background(), in, out, c);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  const std::string one = pongWithId(1) + "\n", two = pongWithId(2) + "\n";
  ASSERT_GT(out.out.size(), one.size() + two.size() + big.size());
  EXPECT_EQ(out.out.substr(0, one.size()), one);
  EXPECT_EQ(out.out.substr(one.size(), 16), "Content-Length: ");
  EXPECT_NE(out.out.find(big), std::string::npos);
  EXPECT_TRUE(out.out.ends_with(two));
  EXPECT_EQ(out.writes, 3);  // the ping held before the call, the call's reply, the last ping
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
