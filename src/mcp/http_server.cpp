#include "mcp/http_server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "mcp/http_service.h"
#include "mcp/metrics.h"

namespace tl::mcp {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// The bounds of the server, beside those of the endpoint (mcp/http_transport.h).
// A request's header block: the MCP headers and a bearer key fit many times over.
constexpr uint32_t kMaxHeaderBytes = 16 * 1024;
// A connection waits this long for the first byte of its next request (keep-alive), then
// closes; a request, once begun, must arrive whole within kRequestReadLimit, so a client that
// stalls or trickles bytes holds a connection for a bounded time only.
constexpr auto kIdleLimit = 30s;
constexpr auto kRequestReadLimit = 10s;
// A reply must be taken by the client within this time.
constexpr auto kWriteLimit = 30s;
// After a refusal whose request was not read to its end, what the client still sends is read
// and dropped for this long before the socket closes, so that the client reads the refusal
// instead of a reset.
constexpr auto kLingerLimit = 2s;
constexpr size_t kLingerBytes = size_t{4} << 20;
// What is dropped is read in large pieces: a flood of refused bodies then costs the I/O
// threads few reads.
constexpr size_t kLingerReadChunk = 64 * 1024;
// Open connections at once, and from one address; more are closed as soon as they are
// accepted. With the body bound, this bounds the memory that requests can hold; the share of
// one address keeps one client from holding every connection. A proxy in front is one
// address: 32 connections already keep every worker busy.
constexpr size_t kMaxConnections = 256;
constexpr size_t kMaxConnectionsPerAddress = 32;
// A body up to this size is decoded on the I/O thread that read it. A request with a larger
// one (MCP requests are small: a client that sends 1 MiB bodies is rare, or hostile) is decoded
// and carried out in a lane of its own of kLargeBodyWorkers threads: decoding 1 MiB takes tens
// of milliseconds of processor time, and were it done on the I/O threads or the 16 workers, a
// flood of such bodies would leave the I/O threads too little of the processors to answer the
// quick requests of other sessions.
constexpr size_t kInlineDecodeBytes = 16 * 1024;
constexpr size_t kLargeBodyWorkers = 2;
// Empty lines before a request line are skipped (RFC 9112 section 2.2: some clients send one
// after a body), up to this many bytes of them per request.
constexpr size_t kMaxEmptyLineBytes = 64;
// Threads for requests that wait on the commerce API or a sandbox key; operator tool calls
// have a lane of their own, and everything else is answered on the I/O threads.
constexpr size_t kBlockingWorkers = 16;
// Operator tool calls of different sessions run side by side, each run with settings, a
// database connection and buffers of its own; four at a time keep a slow report (a provider
// that takes seconds to answer) from holding up the others, while the reports, which open
// database connections one after another, stay a small load on the operations database.
constexpr size_t kOperatorWorkers = 4;
// On SIGINT or SIGTERM: requests being handled get kShutdownGrace, then their context is
// cancelled (commerce calls, child processes and database waits end); at kShutdownLimit the
// process ends whatever is left, within the 5 s a service manager commonly allows.
constexpr auto kShutdownGrace = 3s;
constexpr auto kShutdownLimit = 4500ms;

constexpr size_t kSocketReadChunk = 16 * 1024;

class Connection;

// What the listener and every connection share; outlives them all.
struct Shared {
  Shared(net::io_context& ioc, HttpServeOptions& opts)
      : ioc(ioc),
        oauth(opts.endpoint.oauth),
        endpoint(std::move(opts.endpoint)),
        readiness(ReadinessOptions{
            .check = std::move(opts.readyCheck),
            // A check waits on the commerce service: on a worker, as a tool call does.
            .spawn = [this](std::function<void()> job) { net::post(blocking, std::move(job)); },
            .now = nullptr,
            .log = endpoint.logger(),
        }),
        service(ServiceOptions{.loopback = opts.address.loopback,
                               .metricsAllowed = std::move(opts.metricsAllowed),
                               .metrics =
                                   [this] {
                                     return metrics.exposition(
                                         {.sessions = endpoint.sessionCount(),
                                          .oauth = oauth ? &oauth->counts() : nullptr});
                                   }},
                readiness),
        accessLog(opts.accessLog == AccessLogMode::kRequests),
        grace(net::make_strand(ioc)) {}

  net::io_context& ioc;
  net::thread_pool blocking{kBlockingWorkers};
  net::thread_pool operators{kOperatorWorkers};
  net::thread_pool large{kLargeBodyWorkers};
  const std::shared_ptr<auth::AuthServer> oauth;
  HttpEndpoint endpoint;
  Metrics metrics;
  Readiness readiness;
  HttpService service;
  const bool accessLog;
  const SessionTagger tagger;
  AccessLogWriter logWriter;
  const Context ctx = Context::cancellable();
  std::atomic<bool> stopping{false};
  net::steady_timer grace;  // used on its own strand only

  std::mutex mu;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections;
  std::unordered_map<std::string, size_t> perAddress;  // open connections by peer address

  void gone(const Connection* c, const std::string& peer) {
    bool last = false;
    {
      const std::lock_guard lock(mu);
      connections.erase(c);
      if (const auto it = perAddress.find(peer); it != perAddress.end() && --it->second == 0) perAddress.erase(it);
      last = connections.empty() && stopping;
    }
    // The last connection of a stop: nothing is left to wait for.
    if (last) net::post(grace.get_executor(), [this] { grace.cancel(); });
  }

  // The stop's grace period for the requests being handled; not started when no connection
  // is left (the last one's cancel may come first).
  void startGrace() {
    net::post(grace.get_executor(), [this] {
      {
        const std::lock_guard lock(mu);
        if (connections.empty()) return;
      }
      grace.expires_after(kShutdownGrace);
      grace.async_wait([this](beast::error_code waited) {
        if (!waited) ctx.cancel();
      });
    });
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
  // What became of a request, from the lane that carried it out.
  struct Note {
    std::string rpcMethod;  // methodLabel()
    std::string tool;       // toolLabel()
    Outcome outcome;
    std::optional<double> toolSeconds;
  };
  // The request being answered, for the metrics and the access log.
  struct Exchange {
    std::chrono::steady_clock::time_point start;
    std::chrono::system_clock::time_point wall;
    bool counted = false;  // in flight in the metrics
    bool quiet = false;    // a service endpoint: neither counted nor logged
    std::string method;
    std::string path;
    std::string session;       // the session id it named, or that its reply started
    std::string forwardedFor;  // the client a proxy on this machine named
    size_t bytesIn = 0;
  };

 public:
  Connection(tcp::socket socket, Shared& shared, std::string peer)
      : stream_(std::move(socket)), shared_(shared), buffer_(kMaxHeaderBytes + kSocketReadChunk), peer_(std::move(peer)) {}
  ~Connection() {
    if (exchange_.counted) shared_.metrics.requestAborted();
    shared_.gone(this, peer_);
  }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
  }

  // From a stop: a connection that is not handling a request closes now; one that is
  // closes once its reply is written.
  void stop() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->stream_.close();
    });
  }

 private:
  void waitForRequest() {
    if (shared_.stopping) return stream_.close();
    if (!skipEmptyLines()) {
      beginExchange();
      return refuse(transportError(400, "malformed HTTP request"));
    }
    if (buffer_.size() > 0) return readRequest();  // the next request came with the last
    stream_.expires_after(kIdleLimit);
    stream_.async_read_some(buffer_.prepare(kSocketReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->stream_.close();
                              self->buffer_.commit(n);
                              self->waitForRequest();
                            });
  }

  // Drops the empty lines before a request line; false when there were too many of them.
  bool skipEmptyLines() {
    const auto data = buffer_.cdata();
    const char* p = static_cast<const char*>(data.data());
    size_t n = 0;
    while (n < data.size() && (p[n] == '\r' || p[n] == '\n')) ++n;
    buffer_.consume(n);
    skipped_ += n;
    return skipped_ <= kMaxEmptyLineBytes;
  }

  // The header block first: every check that needs no body is made before the body is read.
  void beginExchange() {
    exchange_ = Exchange{};
    admission_ = {};
    exchange_.start = std::chrono::steady_clock::now();
    exchange_.wall = std::chrono::system_clock::now();
  }

  void readRequest() {
    skipped_ = 0;
    beginExchange();
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxHttpBodyBytes);
    stream_.expires_after(kRequestReadLimit);
    bhttp::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->onHeader(ec, n);
    });
  }

  // Errors of reading a request; true when the connection was answered or closed.
  bool readFailed(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      refuse(transportError(413, "request body exceeds " + std::to_string(kMaxHttpBodyBytes) + " bytes"));
      return true;
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      refuse(transportError(431, "request header fields too large"));
      return true;
    }
    if (!ec) return false;
    // A time-out, a closed or reset connection, or a stop: nothing to answer. A request that
    // is not HTTP gets a 400.
    if (ec.category() == beast::error_code(bhttp::error::bad_method).category() && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message) {
      refuse(transportError(400, "malformed HTTP request"));
    } else {
      // Nothing is answered: the request is not logged, and no longer in flight.
      if (exchange_.counted) shared_.metrics.requestAborted();
      exchange_.counted = false;
      stream_.close();
    }
    return true;
  }

  void onHeader(beast::error_code ec, size_t headerBytes) {
    if (readFailed(ec)) return;
    busy_ = true;
    const auto& req = parser_->get();
    version_ = req.version();
    keepAlive_ = req.keep_alive();
    head_ = req.method() == bhttp::verb::head;
    // The parser stops at the bound only when the block arrives in pieces; one that came
    // whole is measured here.
    if (headerBytes > kMaxHeaderBytes) return refuse(transportError(431, "request header fields too large"));
    // A body whose end the parser cannot find would be read as the next request (RFC 9112
    // section 6.1): a coding other than chunked, chunked not last, or any coding in HTTP/1.0.
    if (req.count(bhttp::field::transfer_encoding) > 0) {
      if (version_ < 11) return refuse(transportError(400, "Transfer-Encoding is not allowed in HTTP/1.0"));
      if (!parser_->chunked()) return refuse(transportError(400, "Transfer-Encoding must end with chunked"));
      if (!onlyChunked(req)) return refuse(transportError(501, "only the chunked transfer coding is supported"));
    }
    HttpRequest head = requestOf(req);
    exchange_.method = head.method;
    exchange_.path = head.path;
    exchange_.session = std::string(headerField(head, "Mcp-Session-Id").value);
    // The client a proxy on this machine names (X-Forwarded-For, else X-Real-IP).
    if (loopbackAddress(peer_) && viaProxy(head)) exchange_.forwardedFor = clientAddress(head);
    exchange_.bytesIn = headerBytes;
    // The service endpoints (health, readiness, metrics): answered here, never counted or logged.
    if (auto answer = shared_.service.answer(head, shared_.ctx)) {
      exchange_.quiet = true;
      if (parser_->is_done()) return respond(std::move(*answer));
      return refuse(std::move(*answer));
    }
    exchange_.counted = true;
    shared_.metrics.requestStarted();
    auto admitted = shared_.endpoint.screen(head);
    if (!admitted) {
      // Refused before its body is read: with no body to come, the connection goes on.
      if (parser_->is_done()) return respond(std::move(admitted.error()));
      return refuse(std::move(admitted.error()));
    }
    admission_ = std::move(*admitted);
    if (parser_->is_done()) return onRequest({});
    // A client that waits to be told to send its body (RFC 9110 section 10.1.1) is told now.
    const auto expect = req[bhttp::field::expect];
    if (version_ >= 11 && asciiLower(trimSpace(std::string_view(expect.data(), expect.size()))) == "100-continue") {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](beast::error_code e, size_t) {
                                if (e) return self->stream_.close();
                                self->readBody();
                              });
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->onRequest(ec); });
  }

  static bool onlyChunked(const bhttp::request<bhttp::string_body>& req) {
    int n = 0;
    for (const auto& f : req) {
      if (f.name() != bhttp::field::transfer_encoding) continue;
      if (++n > 1 || asciiLower(trimSpace(std::string_view(f.value().data(), f.value().size()))) != "chunked") {
        return false;
      }
    }
    return true;
  }

  HttpRequest requestOf(const bhttp::request<bhttp::string_body>& req) const {
    HttpRequest r;
    r.method = std::string(req.method_string());
    const std::string_view target(req.target().data(), req.target().size());
    const size_t question = target.find('?');
    r.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) r.query = std::string(target.substr(question + 1));
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.peer = peer_;
    return r;
  }

  void onRequest(beast::error_code ec) {
    if (readFailed(ec)) return;
    busy_ = true;
    auto req = parser_->release();
    parser_.reset();
    HttpRequest r = requestOf(req);
    r.body = std::move(req.body());
    exchange_.bytesIn += r.body.size();
    Admission admitted = std::exchange(admission_, {});

    if (r.body.size() > kInlineDecodeBytes) {
      // The message is read in the lane of large bodies, which then carries the request out
      // itself (or passes an operator tool call to its lane).
      return net::post(shared_.large, [self = shared_from_this(), r = std::move(r), admitted = std::move(admitted),
                                          work = net::make_work_guard(shared_.ioc)]() mutable {
        HttpMessage m = HttpEndpoint::readMessage(r);
        self->carryOut(std::move(r), std::move(m), std::move(admitted), true);
      });
    }
    // The message is read once, for the lane and for the handling.
    HttpMessage m = HttpEndpoint::readMessage(r);
    carryOut(std::move(r), std::move(m), std::move(admitted), false);
  }

  // Runs the request in its lane (see Lane) and answers it; `onWorker` when this thread is in
  // the lane of large bodies, which carries out all but operator tool calls itself.
  void carryOut(HttpRequest r, HttpMessage m, Admission admitted, bool onWorker) {
    const Lane lane = shared_.endpoint.lane(r, m);
    // What the metrics and the access log name the request by: labels from a fixed set. The
    // connection's exchange is written on its strand only; the lanes hand their note back.
    Note labels;
    labels.rpcMethod = methodLabel(m.decodable, m.method);
    labels.tool = toolLabel(m.method, m.toolName);
    if (lane == Lane::kInline && !onWorker) {
      HttpResponse out = run(r, m, admitted, labels);
      return respond(std::move(out), std::move(labels));
    }
    auto job = [self = shared_from_this(), r = std::move(r), m = std::move(m), admitted = std::move(admitted),
                labels = std::move(labels), work = net::make_work_guard(shared_.ioc)]() mutable {
      // A request still queued when the stop cancelled the context is not started.
      HttpResponse out = self->shared_.ctx.cancelled() ? transportError(503, "the server is stopping")
                                                       : self->run(r, m, admitted, labels);
      net::post(self->stream_.get_executor(), [self, out = std::move(out), labels = std::move(labels)]() mutable {
        self->respond(std::move(out), std::move(labels));
      });
    };
    if (lane == Lane::kOperator) return net::post(shared_.operators, std::move(job));
    if (onWorker) return job();
    net::post(shared_.blocking, std::move(job));
  }

  // Carries the request out; fills in what became of it, and a tool call's time.
  HttpResponse run(const HttpRequest& r, const HttpMessage& m, const Admission& admitted, Note& note) {
    const auto began = std::chrono::steady_clock::now();
    HttpResponse out;
    try {
      out = shared_.endpoint.handle(r, m, shared_.ctx, &note.outcome, &admitted);
    } catch (const std::exception&) {
      out = transportError(500, "internal error");
    }
    if (m.method == "tools/call" && out.status == 200) {
      note.toolSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    return out;
  }

  std::shared_ptr<bhttp::response<bhttp::string_body>> build(HttpResponse out, bool keepAlive) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(version_);
    res->result(static_cast<unsigned>(out.status));
    for (const auto& [name, value] : out.headers) res->set(name, value);
    if (!out.body.empty()) res->set(bhttp::field::content_type, out.contentType);
    res->body() = std::move(out.body);
    res->keep_alive(keepAlive);
    res->prepare_payload();
    // A reply to HEAD has the header of the reply to GET and no content (RFC 9110 section
    // 9.3.2): the next reply on the connection starts right after it.
    if (head_) res->body().clear();
    return res;
  }

  void respond(HttpResponse out, Note note = {}) {
    const bool keep = keepAlive_ && !shared_.stopping;
    const int status = out.status;
    if (exchange_.session.empty()) exchange_.session = responseSession(out);
    auto res = build(std::move(out), keep);
    count(status, note);
    stream_.expires_after(kWriteLimit);
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res, keep, status,
                                       note = std::move(note)](beast::error_code ec, size_t n) {
      self->busy_ = false;
      self->log(status, n, note);
      if (ec || !keep) return self->closeGently();
      self->waitForRequest();
    });
  }

  // Answers a request that was not read to its end, then closes.
  void refuse(HttpResponse out) {
    busy_ = true;
    const int status = out.status;
    auto res = build(std::move(out), false);
    count(status, {});
    stream_.expires_after(kWriteLimit);
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res, status](beast::error_code ec, size_t n) {
      self->busy_ = false;
      self->log(status, n, {});
      if (ec) return self->stream_.close();
      self->linger();
    });
  }

  static std::string responseSession(const HttpResponse& out) {
    for (const auto& [name, value] : out.headers) {
      if (name == "Mcp-Session-Id") return value;
    }
    return "";
  }

  // The reply is made: the request is counted before its first byte is written, so a client
  // that has read the reply finds it in the metrics. Service endpoints are not counted.
  void count(int status, const Note& note) {
    if (exchange_.quiet) return;
    if (!exchange_.counted) shared_.metrics.requestStarted();  // refused before its header block was whole
    exchange_.counted = false;
    shared_.metrics.requestEnded({.method = note.rpcMethod,
                                  .tool = note.tool,
                                  .status = status,
                                  .rpcError = note.outcome.rpcError,
                                  .toolError = note.outcome.toolError,
                                  .budgetSpent = note.outcome.budgetSpent,
                                  .toolSeconds = note.toolSeconds});
  }

  // The reply is written: the access log has the request, with the bytes that went out.
  void log(int status, size_t bytesOut, const Note& note) {
    if (exchange_.quiet || !shared_.accessLog) return;
    const std::string tag = shared_.tagger.tag(exchange_.session);
    shared_.logWriter.add(accessLogLine({
        .time = exchange_.wall,
        .remote = peer_,
        .forwardedFor = exchange_.forwardedFor,
        .method = exchange_.method,
        .path = exchange_.path,
        .rpcMethod = note.rpcMethod,
        .tool = note.tool,
        .status = status,
        .seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - exchange_.start).count(),
        .bytesIn = exchange_.bytesIn,
        .bytesOut = bytesOut,
        .session = tag,
    }));
  }

  void closeGently() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  // Ends the sending side, then reads and drops what the client still sends (up to
  // kLingerBytes, for kLingerLimit) before closing.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerLimit);
    drain();
  }
  void drain() {
    if (!dropped_) dropped_ = std::make_unique<char[]>(kLingerReadChunk);
    stream_.async_read_some(net::buffer(dropped_.get(), kLingerReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->stream_.close();
                              self->drain();
                            });
  }

  beast::tcp_stream stream_;
  Shared& shared_;
  Exchange exchange_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Admission admission_;  // what the screen of the request being read let through
  std::string peer_;  // the client's address, without the port
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool head_ = false;
  bool busy_ = false;
  size_t skipped_ = 0;  // empty-line bytes before the request being read
  size_t drained_ = 0;
  std::unique_ptr<char[]> dropped_;  // where lingering reads go
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(Shared& shared, tcp::acceptor acceptor) : shared_(shared), acceptor_(std::move(acceptor)) {}

  void accept() {
    acceptor_.async_accept(net::make_strand(shared_.ioc),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                             if (ec) {
                               if (ec == net::error::operation_aborted || !self->acceptor_.is_open()) return;
                               return self->accept();  // a failed accept (no descriptors left, say) ends only that one
                             }
                             self->admit(std::move(socket));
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
  void admit(tcp::socket socket) {
    beast::error_code ec;
    auto address = socket.remote_endpoint(ec).address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    }
    std::string peer = ec ? std::string() : address.to_string();
    std::shared_ptr<Connection> c;
    {
      const std::lock_guard lock(shared_.mu);
      const auto mine = shared_.perAddress.find(peer);
      if (ec || shared_.stopping || shared_.connections.size() >= kMaxConnections ||
          (mine != shared_.perAddress.end() && mine->second >= kMaxConnectionsPerAddress)) {
        beast::error_code ignored;
        socket.close(ignored);
        return;
      }
      ++shared_.perAddress[peer];
      c = std::make_shared<Connection>(std::move(socket), shared_, std::move(peer));
      shared_.connections.emplace(c.get(), c);
    }
    shared_.metrics.connectionAccepted();
    c->start();
  }

  Shared& shared_;
  tcp::acceptor acceptor_;
};

}  // namespace

Result<void> ServeHttp(HttpServeOptions opts) {
  const std::string where = opts.address.ipv6 ? "[" + opts.address.host + "]:" + std::to_string(opts.address.port)
                                              : opts.address.host + ":" + std::to_string(opts.address.port);
  const auto cannot = [&](const beast::error_code& ec) {
    return fail("cannot listen on " + where + ": " + ec.message());
  };
  net::io_context ioc;
  beast::error_code ec;
  const auto ip = net::ip::make_address(opts.address.host, ec);
  if (ec) return cannot(ec);
  const tcp::endpoint at(ip, static_cast<unsigned short>(opts.address.port));
  tcp::acceptor acceptor(net::make_strand(ioc));
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return cannot(ec);
  const int port = acceptor.local_endpoint(ec).port();
  if (ec) return cannot(ec);

  if (opts.prepare) opts.prepare(opts.endpoint, endpointURL(opts.address, port));
  Shared shared(ioc, opts);
  auto listener = std::make_shared<Listener>(shared, std::move(acceptor));
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code e, int) {
    if (e) return;
    // A process that is still busy at the limit ends at once; a service manager would kill it
    // a little later anyway.
    std::thread([notice = opts.onNotice] {
      std::this_thread::sleep_for(kShutdownLimit);
      if (notice) notice("stopped with requests still running");
      ::_exit(0);
    }).detach();
    std::vector<std::shared_ptr<Connection>> open;
    {
      const std::lock_guard lock(shared.mu);
      shared.stopping = true;
      shared.service.stopping();
      for (auto& [ptr, weak] : shared.connections) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
    }
    listener->close();
    for (auto& c : open) c->stop();
    shared.startGrace();
  });

  listener->accept();
  if (opts.onListening) opts.onListening(endpointURL(opts.address, port));

  // The I/O threads: reading, writing and the requests that cannot wait on anything.
  const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  shared.blocking.join();
  shared.operators.join();
  shared.large.join();
  return {};
}

}  // namespace tl::mcp
