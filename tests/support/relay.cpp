/*
 * Implements StallingRelay. The constructor listens on a loopback port the kernel picks, then
 * starts an accept thread that gives each client its own pump thread. Each pump connects to the
 * target port and copies bytes both ways until a side closes or stop_ is set. The shared stalled_
 * flag, set by whichever pump first sees the stall text from its client, freezes every pump while
 * all sockets stay open. The destructor stops and joins the acceptor before closing the listener,
 * then joins the pumps.
 */
#include "support/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tl::test {

StallingRelay::StallingRelay(int targetPort, std::string stallOn)
    : targetPort_(targetPort), stallOn_(std::move(stallOn)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname writes the chosen one back into `a`.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("relay: cannot listen on loopback");
  }
  port_ = ntohs(a.sin_port);
  // The thread starts last, so acceptLoop only ever sees a bound, listening descriptor.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

StallingRelay::~StallingRelay() {
  stop_ = true;
  // Joined before the close so poll and accept never run on a closed descriptor; once it is joined
  // no pump can be added.
  acceptor_.join();
  ::close(listener_);
  std::lock_guard lock(mu_);
  for (auto& t : pumps_) t.join();
}

void StallingRelay::acceptLoop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms timeout makes the loop recheck stop_ even when no client arrives.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    pumps_.emplace_back([this, client] { pump(client); });
  }
}

void StallingRelay::pump(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(targetPort_));
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(client);
    if (server >= 0) ::close(server);
    return;
  }
  std::string tail;  // the end of the client's last chunk, for a stall text split between chunks
  char buf[16384];
  bool open = true;
  while (!stop_ && open) {
    // stalled_ is shared, so one client's stall text freezes every connection, including ones
    // opened later.
    if (stalled_) {
      // Holds both connections open and reads nothing.
      ::usleep(50000);
      continue;
    }
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2 && open && !stalled_; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        open = false;
        break;
      }
      // Only client-to-server data is searched. The chunk holding the stall text is not forwarded,
      // because the break comes before the write.
      if (i == 0 && !stallOn_.empty()) {
        const std::string window = tail + std::string(buf, static_cast<size_t>(n));
        if (window.find(stallOn_) != std::string::npos) {
          stalled_ = true;
          break;
        }
        // Keeps the last stallOn_.size() characters. For "QUIT" split as "..QU" then "IT..", the
        // second window is "..QU" + "IT..", which contains "QUIT".
        tail = window.substr(window.size() - std::min(window.size(), stallOn_.size()));
      }
      const int to = i == 0 ? server : client;
      // Loops because write may accept fewer bytes than asked.
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t w = ::write(to, buf + sent, static_cast<size_t>(n - sent));
        if (w <= 0) {
          open = false;
          break;
        }
        sent += w;
      }
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace tl::test
