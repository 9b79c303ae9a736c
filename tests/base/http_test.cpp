/*
 * Exercises the client from newClient against local fake servers. Paths go out exactly as written,
 * and a redirect comes back as the response instead of being followed. Bodies are cut at the
 * per-request limit or the client's reply bound. Header values holding CR, LF or NUL fail before
 * anything is sent. Refused connections, timeouts and cancellation yield errors of distinct kinds.
 * checkURL is tested on its own for what a request URL must hold and for its length cap.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_http.h"

namespace tl::http {
namespace {

using test::FakeServer;

TEST(HttpClient, SendsPathAsBuiltWithoutDotSegmentRemoval) {
  FakeServer server(
      [](const test::SeenRequest&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  auto client = newClient(kDefaultTimeout);
  // A normalising client would collapse these dot segments; the server must log each target byte
  // for byte, in send order.
  for (const std::string path : {"/v1/products/.", "/v1/products/..", "/v1/orders/../trace", "/a/./b"}) {
    auto r = client->send(Context::background(), Request{"GET", server.url() + path, {}, "", 0});
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->status, 200);
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/v1/products/.");
  EXPECT_EQ(seen[1].target, "/v1/products/..");
  EXPECT_EQ(seen[2].target, "/v1/orders/../trace");
  EXPECT_EQ(seen[3].target, "/a/./b");
}

TEST(HttpClient, DoesNotFollowRedirectsSoHeadersStayWithTheirHost) {
  FakeServer other([](const test::SeenRequest&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  // This server redirects to the other one, so following it would carry the X-API-Key header to a
  // second host; the other server must see nothing.
  FakeServer server([&](const test::SeenRequest&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", other.url() + "/stolen");
  });
  auto r = newClient(kDefaultTimeout)
               ->send(Context::background(), Request{"GET", server.url() + "/x", {{"X-API-Key", "secret"}}, "", 0});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  EXPECT_TRUE(other.requests().empty());
}

TEST(HttpClient, CutsTheBodyAtTheReadLimit) {
  FakeServer server([](const test::SeenRequest&, httplib::Response& res) {
    res.set_content(std::string(200000, 'x'), "text/plain");
  });
  // The last Request field is the per-request read limit: 200000 bytes are offered and 1000 kept,
  // and readError marks the cut while the call still succeeds.
  auto r = newClient(kDefaultTimeout)->send(Context::background(), Request{"POST", server.url(), {}, "{}", 1000});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 1000u);
  EXPECT_TRUE(r->readError.has_value());
}

// A loopback socket that listens and never accepts: a connection completes in the kernel's
// backlog and the request is taken in, but no answer ever comes.
class SilentListener {
 public:
  // Binds loopback with port zero so the kernel picks a free port, then reads the port back with
  // getsockname; any failed step aborts the process, since no test here can run without the
  // socket.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HttpClient, ReadsNoMoreThanItsReplyBound) {
  FakeServer server([](const test::SeenRequest& req, httplib::Response& res) {
    res.set_content(std::string(req.target == "/fits" ? 1000 : 1001, 'x'), "text/plain");
  });
  // The second argument is the client's reply bound: the 1000-byte body fits exactly and carries
  // no readError.
  auto client = newClient(kDefaultTimeout, 1000);
  auto fits = client->send(Context::background(), Request{"GET", server.url() + "/fits", {}, "", 0});
  ASSERT_TRUE(fits.has_value()) << fits.error().text;
  EXPECT_EQ(fits->body.size(), 1000u);
  EXPECT_FALSE(fits->readError.has_value());

  // A request limit of 0, or one above the bound, falls back to the client's 1000; the smaller
  // limit of 10 wins and is the number named in the error.
  struct Case {
    size_t requestLimit;
    std::string want;
  } cases[] = {{0, "reply body exceeds 1000 bytes"},
               {5000, "reply body exceeds 1000 bytes"},
               {10, "reply body exceeds 10 bytes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestLimit);
    auto big = client->send(Context::background(), Request{"GET", server.url() + "/big", {}, "", c.requestLimit});
    ASSERT_TRUE(big.has_value()) << big.error().text;
    EXPECT_EQ(big->status, 200);
    ASSERT_TRUE(big->readError.has_value());
    EXPECT_EQ(big->readError->text, c.want);
  }
}

TEST(HttpClient, HeaderValuesWithLineBreaksOrNulAreNeverSentNorShown) {
  FakeServer server(
      [](const test::SeenRequest&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  auto client = newClient(kDefaultTimeout);
  // Each value would either split the header onto a new line or end it early. The NUL case is
  // built with an explicit length so the byte stays in the string. send must fail before
  // connecting, so the server logs nothing.
  for (const auto& value : {std::string("s3cret\r\nX-Injected: 1"), std::string("s3cret\nX"), std::string("s3cret\rX"),
                            std::string("s3cret\0X", 8)}) {
    SCOPED_TRACE(::testing::PrintToString(value));
    auto r =
        client->send(Context::background(),
                     Request{"GET", server.url() + "/", {{"Accept", "application/json"}, {"X-Key", value}}, "", 0});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "invalid value for header \"X-Key\": it holds a CR, LF or NUL byte");
  }
  EXPECT_TRUE(server.requests().empty());
  // Tab and space inside a value pass checkHeaders.
  EXPECT_TRUE(checkHeaders({{"Authorization", "Bearer a\tb c"}}).has_value());
}

TEST(HttpClient, FailsWithoutAStatusWhenNothingAnswers) {
  // A refused connection fails at once, well within the limit, however busy the machine.
  auto refused = newClient(kDefaultTimeout)
                     ->send(Context::background(),
                            Request{"GET", "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/", {}, "", 0});
  ASSERT_FALSE(refused.has_value());
  // The refusal error names the address and stays kOther, apart from the timeout kind checked
  // next.
  EXPECT_NE(refused.error().text.find("127.0.0.1"), std::string::npos) << refused.error().text;
  EXPECT_EQ(refused.error().kind, ErrorKind::kOther);

  // A server that never answers: only the whole-exchange limit can end the request.
  auto client = newClient(std::chrono::milliseconds(300));
  SilentListener silent;
  auto late = client->send(Context::background(), Request{"GET", silent.url(), {}, "", 0});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, ErrorKind::kTimedOut) << late.error().text;

  // A file scheme fails without any status.
  auto scheme = client->send(Context::background(), Request{"GET", "file:///etc/passwd", {}, "", 0});
  ASSERT_FALSE(scheme.has_value());

  // The context is cancelled before send, so the error reports cancellation rather than the
  // timeout the silent listener would otherwise cause.
  const Context cancelled = Context::cancellable();
  cancelled.cancel();
  auto c = client->send(cancelled, Request{"GET", silent.url(), {}, "", 0});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text, "context canceled");
  EXPECT_EQ(c.error().kind, ErrorKind::kCancelled);
}

TEST(CheckURL, RefusesWhatCannotCarryARequest) {
  EXPECT_TRUE(checkURL("http://127.0.0.1:8080/v1/products/%2F").has_value());
  EXPECT_TRUE(checkURL("https://api.tradeloom.example/prefix/v1").has_value());
  // Each lacks something a request needs: a space in the host, a port beyond 65535, no text at
  // all, or no scheme and host.
  for (const std::string bad : {"http://exa mple.com/x", "http://host:99999999/x", "", "/v1/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(checkURL(bad).has_value());
  }
  const std::string base = "http://127.0.0.1/";
  // The filler makes the URL exactly kMaxURLBytes long and it passes; one byte more is refused,
  // with the limit named in the text.
  EXPECT_TRUE(checkURL(base + std::string(kMaxURLBytes - base.size(), 'a')).has_value());
  EXPECT_EQ(checkURL(base + std::string(kMaxURLBytes - base.size() + 1, 'a')).error().text,
            "URL longer than 65536 bytes");
}

}  // namespace
}  // namespace tl::http
