#include "support/fake_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace tl::test {

std::string SeenRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool SeenRequest::hasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }

FakeServer::FakeServer(Handler handler) : handler_(std::move(handler)) {
  // Regular handlers, not a pre-routing one: only they see the request body.
  const auto record = [this](const httplib::Request& req, httplib::Response& res) {
    SeenRequest seen{req.method, req.target, req.headers, req.body};
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(seen);
    }
    handler_(seen, res);
    // An answer without a body still says so, or the client waits for the connection to close.
    if (res.body.empty() && !res.has_header("Content-Length")) res.set_header("Content-Length", "0");
  };
  server_.Get(".*", record);
  server_.Post(".*", record);
  server_.Put(".*", record);
  server_.Patch(".*", record);
  server_.Delete(".*", record);
  // One request per connection: a client that keeps its connection open (the provider client
  // lives for the whole process) must not hold the server's shutdown for the keep-alive time.
  server_.set_keep_alive_max_count(1);
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<SeenRequest> FakeServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

int closedPort() {
  // A socket bound to a loopback port and never listening, kept open until the process ends:
  // a connection to the port is refused, and while the socket holds it no other socket can
  // bind the port, nor can the kernel hand it out to an outgoing connection. (A port bound
  // and closed again could be reused by anything on the machine meanwhile.)
  static const int port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  return port;
}

}  // namespace tl::test
