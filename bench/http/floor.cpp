// The floor of the HTTP benchmark: Boost.Beast on Boost.Asio in the shape of tradeloom-mcp's
// HTTP server (a strand per connection, one io_context run by one I/O thread per processor, at
// most four; the same header and body bounds and time limits; a flat buffer that reads ahead),
// answering every POST /mcp at once with a fixed JSON-RPC reply and doing nothing else: no
// session table, no header checks, no JSON parsing. What the server costs beyond it is what its
// own work costs.
//
//   http-floor TOOLS_LIST_REPLY
//
// Listens on 127.0.0.1 with a free port and writes "http-floor: listening on http://.../mcp"
// to standard error. Replies, by the method named in the body:
//   initialize  a small initialize result, with a new Mcp-Session-Id header
//   tools/list  the reply held in the file TOOLS_LIST_REPLY (captured from the server by
//               http-load --capture), so that it carries the same bytes as the server's
//   anything else with an id: {} as the result; without an id: 202, no body
// The reply echoes the request's id, read from the first "id": in the body (the load driver
// writes it as a number before "method"). DELETE answers 204; SIGINT or SIGTERM end it.
#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// The bounds of tradeloom-mcp's server, so that the parser and the timers do the same work.
constexpr uint32_t kMaxHeaderBytes = 16 * 1024;
constexpr uint64_t kMaxBodyBytes = uint64_t{1} << 20;
constexpr auto kIdleLimit = 30s;
constexpr auto kRequestReadLimit = 10s;
constexpr auto kWriteLimit = 30s;
constexpr size_t kReadChunk = 16 * 1024;

// A reply split around its id: prefix + id + suffix.
struct Canned {
  std::string prefix, suffix;
};

Canned initializeReply{
    R"({"jsonrpc":"2.0","id":)",
    R"(,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"http-floor","version":"1"}}})"};
Canned emptyReply{R"({"jsonrpc":"2.0","id":)", R"(,"result":{}})"};
Canned toolsListReply;

// The text after the first `"id":` up to the next `,` or `}`; empty when there is none.
std::string_view idOf(std::string_view body) {
  const size_t at = body.find("\"id\":");
  if (at == std::string_view::npos) return {};
  const size_t from = at + 5;
  const size_t end = body.find_first_of(",}", from);
  if (end == std::string_view::npos) return {};
  return body.substr(from, end - from);
}

std::atomic<unsigned long> sessions{0};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(tcp::socket socket) : stream_(std::move(socket)), buffer_(kMaxHeaderBytes + kReadChunk) {}

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
  }

 private:
  void waitForRequest() {
    if (buffer_.size() > 0) return readRequest();
    stream_.expires_after(kIdleLimit);
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->stream_.close();
      self->buffer_.commit(n);
      self->readRequest();
    });
  }

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    stream_.expires_after(kRequestReadLimit);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->onRequest(ec); });
  }

  void onRequest(beast::error_code ec) {
    if (ec) return stream_.close();
    auto req = parser_->release();
    parser_.reset();
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(req.version());
    const std::string_view body = req.body();
    const std::string_view id = idOf(body);
    if (req.method() == bhttp::verb::delete_) {
      res->result(bhttp::status::no_content);
    } else if (req.method() != bhttp::verb::post || req.target() != "/mcp") {
      res->result(bhttp::status::method_not_allowed);
    } else if (id.empty()) {
      res->result(bhttp::status::accepted);
    } else {
      const Canned* reply = &emptyReply;
      if (body.find("\"initialize\"") != std::string_view::npos) {
        reply = &initializeReply;
        res->set("Mcp-Session-Id", "floor-" + std::to_string(++sessions));
      } else if (body.find("\"tools/list\"") != std::string_view::npos) {
        reply = &toolsListReply;
      }
      res->result(bhttp::status::ok);
      res->set(bhttp::field::content_type, "application/json");
      std::string& out = res->body();
      out.reserve(reply->prefix.size() + id.size() + reply->suffix.size());
      out.append(reply->prefix).append(id).append(reply->suffix);
    }
    const bool keep = req.keep_alive();
    res->keep_alive(keep);
    res->prepare_payload();
    stream_.expires_after(kWriteLimit);
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res, keep](beast::error_code e, size_t) {
      if (e || !keep) return self->stream_.close();
      self->waitForRequest();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::acceptor acceptor) : ioc_(ioc), acceptor_(std::move(acceptor)) {}

  void accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      if (ec == net::error::operation_aborted || !self->acceptor_.is_open()) return;
      if (!ec) std::make_shared<Connection>(std::move(s))->start();
      self->accept();
    });
  }

  void close() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->acceptor_.close(ignored);
    });
  }

 private:
  net::io_context& ioc_;
  tcp::acceptor acceptor_;
};

// Splits a captured reply at its top-level id (the first "id": of the text, as written by the
// server: {"jsonrpc":"2.0","id":N,"result":...}).
std::optional<Canned> splitReply(const std::string& text) {
  const size_t at = text.find("\"id\":");
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + 5;
  const size_t end = text.find_first_of(",}", from);
  if (end == std::string::npos) return std::nullopt;
  return Canned{text.substr(0, from), text.substr(end)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: http-floor TOOLS_LIST_REPLY\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string reply = text.str();
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
  auto canned = splitReply(reply);
  if (!in || !canned) {
    std::cerr << "http-floor: " << argv[1] << " holds no JSON-RPC reply with an id\n";
    return 2;
  }
  toolsListReply = std::move(*canned);

  net::io_context ioc;
  tcp::acceptor acceptor(net::make_strand(ioc));
  const tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
  acceptor.open(at.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(at);
  acceptor.listen(net::socket_base::max_listen_connections);
  const int port = acceptor.local_endpoint().port();
  auto listener = std::make_shared<Listener>(ioc, std::move(acceptor));
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) {
    listener->close();
    ioc.stop();
  });
  listener->accept();
  std::fprintf(stderr, "http-floor: listening on http://127.0.0.1:%d/mcp\n", port);
  std::fflush(stderr);

  const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  return 0;
}
