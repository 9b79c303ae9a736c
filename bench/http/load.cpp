// The load driver of the HTTP benchmark: measures one step on one MCP server over Streamable
// HTTP on loopback, with raw sockets, one keep-alive connection per session and one request in
// flight per connection (a client waits for each reply before its next request). bench/http.sh
// runs the steps of the three servers in turn, so that each figure is measured within seconds
// of the same figure of the others.
//
//   http-load [--quick] [--pid PID] [--label NAME] [--block K] STEP URL
//     memory  the memory of process PID: VmRSS and VmHWM (the peak so far) from
//             /proc/PID/status; before any request, this is the idle figure;
//     rtt     one session: sequential round trips of ping, then of tools/list (median and p99,
//             after a warm-up), every reply checked (status, id, result; every tools/list reply
//             the same length as the first, which sets the tool count reported);
//     rps=N   N sessions, each on its own connection, sending ping in a closed loop for a fixed
//             time after a warm-up: replies per second; with --pid, PID's CPU time (user and
//             system, every thread, from /proc/PID/stat) per reply, which the machine's other
//             load sways less than the rate, and PID's memory while the N sessions are still
//             open. The sessions are ended (DELETE) at the end of the step.
//   Prints one JSON line: {"label", "block", "step", "ok", "errors", "tools", "figures"}.
//
//   http-load --capture METHOD URL
//     Starts a session, sends METHOD once and prints the reply's body (for the floor's and
//     the peer's copy of the server's tools/list).
//
// Exit code 0 when every check held, 1 when one failed, 2 on bad usage.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every wait for a reply is bounded: a server that stops answering fails the run instead of
// hanging it.
constexpr auto kReplyLimit = 10s;

struct Settings {
  int pingReps = 3000, listReps = 1000, warmReps = 300;
  std::chrono::milliseconds loadWarm{500}, loadTime{3000};
};

std::vector<std::string> errors;
void error(std::string e) {
  if (errors.size() < 20) errors.push_back(std::move(e));
}

[[noreturn]] void die(const std::string& e) {
  std::fprintf(stderr, "http-load: %s\n", e.c_str());
  std::exit(1);
}

// --- the server's address --------------------------------------------------------------

struct Url {
  std::string host;  // IPv4 address
  int port = 0;
  std::string path;
  std::string authority;  // host:port, for the Host header
};

std::optional<Url> parseUrl(std::string_view u) {
  constexpr std::string_view kScheme = "http://";
  if (!u.starts_with(kScheme)) return std::nullopt;
  u.remove_prefix(kScheme.size());
  const size_t slash = u.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Url url;
  url.authority = std::string(u.substr(0, slash));
  url.path = std::string(u.substr(slash));
  const size_t colon = url.authority.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  url.host = url.authority.substr(0, colon);
  const std::string_view port = std::string_view(url.authority).substr(colon + 1);
  if (std::from_chars(port.data(), port.data() + port.size(), url.port).ec != std::errc()) return std::nullopt;
  return url;
}

// --- HTTP/1.1 replies ------------------------------------------------------------------

struct Reply {
  int status = 0;
  std::string body;
  std::string sessionId;
  bool close = false;
};

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Parses one reply at the start of `in`: the bytes it takes, 0 when it is not complete yet,
// -1 when it is not HTTP this driver understands.
long parseReply(std::string_view in, Reply& out) {
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return in.size() > 65536 ? -1 : 0;
  std::string_view head = in.substr(0, end);
  if (!head.starts_with("HTTP/1.1 ") || head.size() < 12) return -1;
  out = Reply{};
  std::from_chars(head.data() + 9, head.data() + 12, out.status);
  long length = -1;
  bool chunked = false;
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    const size_t next = head.find("\r\n", pos + 2);
    const std::string_view line =
        head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    pos = next;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return -1;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (sameName(name, "Content-Length")) {
      std::from_chars(value.data(), value.data() + value.size(), length);
    } else if (sameName(name, "Transfer-Encoding")) {
      chunked = value.find("chunked") != std::string_view::npos;
    } else if (sameName(name, "Mcp-Session-Id")) {
      out.sessionId = std::string(value);
    } else if (sameName(name, "Connection")) {
      out.close = sameName(value, "close");
    }
  }
  size_t at = end + 4;
  if (!chunked) {
    // No length and no chunks: a reply without a body (202, 204) on a keep-alive connection.
    if (length < 0) length = 0;
    if (in.size() < at + static_cast<size_t>(length)) return 0;
    out.body.assign(in.substr(at, static_cast<size_t>(length)));
    return static_cast<long>(at + static_cast<size_t>(length));
  }
  while (true) {
    const size_t lineEnd = in.find("\r\n", at);
    if (lineEnd == std::string_view::npos) return 0;
    size_t size = 0;
    const auto [p, ec] = std::from_chars(in.data() + at, in.data() + lineEnd, size, 16);
    if (ec != std::errc() || p == in.data() + at) return -1;
    at = lineEnd + 2;
    if (size == 0) {
      // No trailers are expected: the last chunk is followed by an empty line.
      if (in.size() < at + 2) return 0;
      return static_cast<long>(at + 2);
    }
    if (in.size() < at + size + 2) return 0;
    out.body.append(in.substr(at, size));
    at += size + 2;
  }
}

// --- connections -----------------------------------------------------------------------

class Conn {
 public:
  explicit Conn(const Url& url) : url_(url) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) die(std::string("socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(url.port));
    if (::inet_pton(AF_INET, url.host.c_str(), &a.sin_addr) != 1) die("not an IPv4 address: " + url.host);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      die(std::string("connect: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { ::close(fd_); }

  int fd() const { return fd_; }
  const std::string& session() const { return session_; }
  long nextId() { return ++id_; }

  // A request of the session (none before initialize), ready to write.
  std::string request(std::string_view method, std::string_view body) const {
    std::string r;
    r.reserve(400 + body.size());
    r.append(method).append(" ").append(url_.path).append(" HTTP/1.1\r\nHost: ").append(url_.authority);
    r.append("\r\nAccept: application/json, text/event-stream\r\n");
    if (!session_.empty()) {
      r.append("Mcp-Session-Id: ").append(session_).append("\r\nMCP-Protocol-Version: 2025-06-18\r\n");
    }
    if (!body.empty()) r.append("Content-Type: application/json\r\n");
    r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
    return r;
  }
  static std::string message(long id, std::string_view method) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + "\"}";
  }

  // Writes a request and waits for its reply, within kReplyLimit.
  Reply exchange(std::string_view method, std::string_view body) {
    writeAll(request(method, body));
    Reply r;
    const auto until = Clock::now() + kReplyLimit;
    while (true) {
      const long used = parseReply(in_, r);
      if (used < 0) die("a reply that is not HTTP/1.1: " + in_.substr(0, 200));
      if (used > 0) {
        in_.erase(0, static_cast<size_t>(used));
        return r;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) die("no reply within 10 s");
      if (!readSome()) die("the server closed the connection");
    }
  }

  // Starts the session: initialize, then the initialized notification.
  void initialize() {
    const std::string init =
        R"({"jsonrpc":"2.0","id":)" + std::to_string(nextId()) +
        R"(,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"http-load","version":"1"}}})";
    const Reply r = exchange("POST", init);
    if (r.status != 200 || r.sessionId.empty() || r.body.find("\"result\"") == std::string::npos) {
      die("initialize: status " + std::to_string(r.status) + ", session id '" + r.sessionId + "', body " +
          r.body.substr(0, 300));
    }
    session_ = r.sessionId;
    const Reply n = exchange("POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    if (n.status != 202) die("notifications/initialized: status " + std::to_string(n.status));
  }

  // Ends the session.
  void end() {
    const Reply r = exchange("DELETE", "");
    if (r.status != 200 && r.status != 204) error("DELETE: status " + std::to_string(r.status));
  }

  void writeAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{fd_, POLLOUT, 0};
          ::poll(&p, 1, 1000);
          continue;
        }
        die(std::string("send: ") + std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads what has arrived into the input; false at the end of the stream.
  bool readSome() {
    char buf[65536];
    while (true) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      die(std::string("recv: ") + std::strerror(errno));
    }
  }

  std::string& input() { return in_; }

  void nonBlocking() { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK); }
  void blocking() { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK); }

 private:
  const Url& url_;
  int fd_ = -1;
  // Ids of one width (7 digits), so that replies of one method have one length.
  long id_ = 1000000;
  std::string session_;
  std::string in_;
};

// --- figures ---------------------------------------------------------------------------

struct Memory {
  long rss = -1, hwm = -1;  // kB
};

Memory memoryOf(int pid) {
  Memory m;
  if (pid <= 0) return m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) m.rss = std::atol(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) m.hwm = std::atol(line.c_str() + 6);
  }
  if (m.rss < 0) error("cannot read /proc/" + std::to_string(pid) + "/status");
  return m;
}

// CPU time of process PID so far (user and system, every thread), in microseconds.
double cpuOf(int pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold spaces.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(f.c_str());  // utime, stime
  }
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double quantile(std::vector<double> xs, double q) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  const size_t i = std::min(xs.size() - 1, static_cast<size_t>(q * static_cast<double>(xs.size())));
  return xs[i];
}

bool pingOK(const Reply& r, long id) {
  return r.status == 200 && r.body.find("\"result\":{}") != std::string::npos &&
         r.body.find("\"id\":" + std::to_string(id)) != std::string::npos;
}

// Sequential round trips of `method` on one session, in microseconds.
std::vector<double> roundTrips(Conn& c, std::string_view method, int warm, int reps, size_t& firstLength, int& tools) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(reps));
  const bool list = method == "tools/list";
  for (int i = 0; i < warm + reps; ++i) {
    const long id = c.nextId();
    const std::string body = Conn::message(id, method);
    const auto t0 = Clock::now();
    const Reply r = c.exchange("POST", body);
    const auto t1 = Clock::now();
    if (i >= warm) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    if (list) {
      if (firstLength == 0) {
        firstLength = r.body.size();
        for (size_t at = r.body.find("\"inputSchema\""); at != std::string::npos;
             at = r.body.find("\"inputSchema\"", at + 1))
          ++tools;
      }
      if (r.status != 200 || r.body.size() != firstLength ||
          r.body.find("\"id\":" + std::to_string(id)) == std::string::npos) {
        error("tools/list: status " + std::to_string(r.status) + ", " + std::to_string(r.body.size()) +
              " bytes (first " + std::to_string(firstLength) + ")");
      }
    } else if (!pingOK(r, id)) {
      error("ping: status " + std::to_string(r.status) + ", body " + r.body.substr(0, 200));
    }
  }
  return us;
}

struct Load {
  double rps = 0;
  double cpuPerRequest = 0;  // µs of the server's CPU time per reply, warm-up and drain included
};

// Pings per second over `sessions` connections, each with one request in flight.
Load throughput(const Url& url, int sessions, const Settings& s, int pid, std::vector<std::unique_ptr<Conn>>& conns) {
  conns.clear();
  for (int i = 0; i < sessions; ++i) {
    conns.push_back(std::make_unique<Conn>(url));
    conns.back()->initialize();
  }
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  struct Slot {
    Conn* c;
    long id = 0;
    bool waiting = false;
  };
  std::vector<Slot> slots;
  for (auto& c : conns) slots.push_back({c.get()});
  for (size_t i = 0; i < slots.size(); ++i) {
    slots[i].c->nonBlocking();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, slots[i].c->fd(), &ev);
  }
  const auto send = [](Slot& sl) {
    sl.id = sl.c->nextId();
    sl.c->writeAll(sl.c->request("POST", Conn::message(sl.id, "ping")));
    sl.waiting = true;
  };
  const auto start = Clock::now();
  const auto t0 = start + s.loadWarm, t1 = t0 + s.loadTime;
  long counted = 0, replies = 0;
  int waiting = 0;
  const double cpu0 = cpuOf(pid);
  for (auto& sl : slots) send(sl), ++waiting;
  std::vector<epoll_event> evs(slots.size());
  Reply r;
  while (waiting > 0) {
    const auto now = Clock::now();
    if (now > t1 + kReplyLimit) die("no reply within 10 s under load");
    const int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
    if (n < 0 && errno != EINTR) die(std::string("epoll_wait: ") + std::strerror(errno));
    for (int k = 0; k < n; ++k) {
      Slot& sl = slots[evs[k].data.u64];
      if (!sl.c->readSome()) die("the server closed a connection under load");
      std::string& in = sl.c->input();
      while (true) {
        const long used = parseReply(in, r);
        if (used < 0) die("a reply that is not HTTP/1.1 under load");
        if (used == 0) break;
        in.erase(0, static_cast<size_t>(used));
        if (!sl.waiting) die("a reply that was not asked for");
        sl.waiting = false;
        --waiting;
        ++replies;
        if (!pingOK(r, sl.id))
          error("ping under load: status " + std::to_string(r.status) + ", body " + r.body.substr(0, 200));
        const auto at = Clock::now();
        if (at >= t0 && at < t1) ++counted;
        if (at < t1) send(sl), ++waiting;
      }
    }
  }
  const double cpu1 = cpuOf(pid);
  ::close(ep);
  for (auto& sl : slots) sl.c->blocking();
  Load l;
  l.rps = static_cast<double>(counted) / std::chrono::duration<double>(s.loadTime).count();
  if (pid > 0 && replies > 0) l.cpuPerRequest = (cpu1 - cpu0) / static_cast<double>(replies);
  return l;
}

void endSessions(std::vector<std::unique_ptr<Conn>>& conns) {
  for (auto& c : conns) c->end();
  conns.clear();
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out.append(buf);
    } else {
      out.push_back(ch);
    }
  }
  return out + "\"";
}

int usage() {
  std::fprintf(stderr,
               "usage: http-load [--quick] [--pid PID] [--label NAME] [--block K] memory|rtt|rps=N URL\n"
               "       http-load --capture METHOD URL\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  int pid = 0, block = 0, sessions = 0;
  std::string label = "server", capture, step, urlText;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--quick") {
      s = Settings{500, 200, 50, 200ms, 700ms};
    } else if (a == "--pid" && i + 1 < argc) {
      pid = std::atoi(argv[++i]);
    } else if (a == "--label" && i + 1 < argc) {
      label = argv[++i];
    } else if (a == "--block" && i + 1 < argc) {
      block = std::atoi(argv[++i]);
    } else if (a == "--capture" && i + 1 < argc) {
      capture = argv[++i];
    } else if (step.empty() && capture.empty() && !a.starts_with("-")) {
      step = a;
    } else if (urlText.empty() && !a.starts_with("-")) {
      urlText = a;
    } else {
      return usage();
    }
  }
  const auto url = parseUrl(urlText);
  if (!url) return usage();

  if (!capture.empty()) {
    Conn c(*url);
    c.initialize();
    const Reply r = c.exchange("POST", Conn::message(c.nextId(), capture));
    if (r.status != 200) die(capture + ": status " + std::to_string(r.status));
    std::printf("%s\n", r.body.c_str());
    c.end();
    return errors.empty() ? 0 : 1;
  }

  std::vector<std::pair<std::string, double>> figures;
  size_t listLength = 0;
  int tools = 0;
  if (step == "memory") {
    if (pid <= 0) return usage();
    const Memory m = memoryOf(pid);
    figures.emplace_back("rss_kb", static_cast<double>(m.rss));
    figures.emplace_back("hwm_kb", static_cast<double>(m.hwm));
  } else if (step == "rtt") {
    Conn c(*url);
    c.initialize();
    const auto ping = roundTrips(c, "ping", s.warmReps, s.pingReps, listLength, tools);
    const auto list = roundTrips(c, "tools/list", s.warmReps, s.listReps, listLength, tools);
    figures.emplace_back("ping_rtt_median_us", quantile(ping, 0.5));
    figures.emplace_back("ping_rtt_p99_us", quantile(ping, 0.99));
    figures.emplace_back("tools_list_rtt_median_us", quantile(list, 0.5));
    figures.emplace_back("tools_list_rtt_p99_us", quantile(list, 0.99));
    c.end();
  } else if (step.starts_with("rps=") && (sessions = std::atoi(step.c_str() + 4)) > 0) {
    std::vector<std::unique_ptr<Conn>> conns;
    const Load l = throughput(*url, sessions, s, pid, conns);
    const std::string n = std::to_string(sessions);
    figures.emplace_back("ping_rps_" + n, l.rps);
    if (pid > 0) {
      figures.emplace_back("cpu_us_per_ping_" + n, l.cpuPerRequest);
      const Memory open = memoryOf(pid);
      figures.emplace_back("rss_" + n + "_kb", static_cast<double>(open.rss));
      figures.emplace_back("hwm_" + n + "_kb", static_cast<double>(open.hwm));
    }
    endSessions(conns);
  } else {
    return usage();
  }

  std::string out = "{\"label\":" + jsonString(label) + ",\"block\":" + std::to_string(block) +
                    ",\"step\":" + jsonString(step) + ",\"ok\":" + (errors.empty() ? "true" : "false") +
                    ",\"errors\":[";
  for (size_t i = 0; i < errors.size(); ++i) out += (i ? "," : "") + jsonString(errors[i]);
  out += "]";
  if (step == "rtt")
    out += ",\"tools\":" + std::to_string(tools) + ",\"tools_list_bytes\":" + std::to_string(listLength);
  out += ",\"figures\":{";
  for (size_t i = 0; i < figures.size(); ++i) {
    char v[64];
    std::snprintf(v, sizeof v, "%.6g", figures[i].second);
    out += (i ? "," : "") + jsonString(figures[i].first) + ":" + v;
  }
  out += "}}";
  std::printf("%s\n", out.c_str());
  return errors.empty() ? 0 : 1;
}
