// A loopback TCP relay in front of a server, for the waits on a connection that stops
// answering: it forwards both ways until a client sends a chosen text, then forwards nothing
// more in either direction and keeps every connection open, as a network or a server that
// stalls in the middle of an exchange does.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tl::test {

class StallingRelay {
 public:
  // Relays to 127.0.0.1:`targetPort`; stalls at the first client chunk that holds `stallOn`
  // (empty: never).
  StallingRelay(int targetPort, std::string stallOn);
  ~StallingRelay();
  StallingRelay(const StallingRelay&) = delete;
  StallingRelay& operator=(const StallingRelay&) = delete;

  int port() const { return port_; }
  // Whether the stall text has been seen.
  bool stalled() const { return stalled_.load(); }

 private:
  void acceptLoop();
  void pump(int client);

  int targetPort_;
  std::string stallOn_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
};

}  // namespace tl::test
