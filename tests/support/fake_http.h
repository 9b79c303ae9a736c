// A loopback HTTP server for tests: records every request as it arrived (raw target,
// headers, body) and answers through a handler the test gives.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tl::test {

struct SeenRequest {
  std::string method;
  std::string target;  // raw path and query, as sent
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const;  // "" when absent
  bool hasHeader(const std::string& name) const;
};

class FakeServer {
 public:
  using Handler = std::function<void(const SeenRequest&, httplib::Response&)>;

  explicit FakeServer(Handler handler);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  int port() const { return port_; }
  std::vector<SeenRequest> requests() const;

 private:
  httplib::Server server_;
  Handler handler_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// A loopback port that refuses connections: bound by this process and never listening, for
// the life of the process, so that nothing else can take it meanwhile.
int closedPort();

}  // namespace tl::test
