#include "ops/database.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/dynlib.h"
#include "base/text.h"
#include "base/upstream.h"
#include "base/url.h"

namespace tl::ops {

namespace {

// libpq's entry points, bound when the first report opens a database. Every exchange is
// asynchronous, so that each wait on the server is a poll with a bound of its own.
struct Pq {
  decltype(&::PQconnectStartParams) connectStartParams;
  decltype(&::PQconnectPoll) connectPoll;
  decltype(&::PQstatus) status;
  decltype(&::PQsocket) socket;
  decltype(&::PQerrorMessage) errorMessage;
  decltype(&::PQfinish) finish;
  decltype(&::PQsetnonblocking) setnonblocking;
  decltype(&::PQsendQueryParams) sendQueryParams;
  decltype(&::PQflush) flush;
  decltype(&::PQconsumeInput) consumeInput;
  decltype(&::PQisBusy) isBusy;
  decltype(&::PQgetResult) getResult;
  decltype(&::PQresultStatus) resultStatus;
  decltype(&::PQresultErrorMessage) resultErrorMessage;
  decltype(&::PQclear) clear;
  decltype(&::PQntuples) ntuples;
  decltype(&::PQnfields) nfields;
  decltype(&::PQgetisnull) getisnull;
  decltype(&::PQgetvalue) getvalue;
  decltype(&::PQgetlength) getlength;
  decltype(&::PQconninfoParse) conninfoParse;
  decltype(&::PQconninfoFree) conninfoFree;
  decltype(&::PQfreemem) freemem;
};

Result<const Pq*> pq() {
  static Pq api;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr const char* kLib = "libpq.so.5";
    auto h = dynlib::open(kLib);
    if (!h) {
      error = "PostgreSQL client unavailable: " + h.error().text;
      return;
    }
    bool ok = true;
    ok &= dynlib::bind(*h, kLib, "PQconnectStartParams", api.connectStartParams, error);
    ok &= dynlib::bind(*h, kLib, "PQconnectPoll", api.connectPoll, error);
    ok &= dynlib::bind(*h, kLib, "PQstatus", api.status, error);
    ok &= dynlib::bind(*h, kLib, "PQsocket", api.socket, error);
    ok &= dynlib::bind(*h, kLib, "PQerrorMessage", api.errorMessage, error);
    ok &= dynlib::bind(*h, kLib, "PQfinish", api.finish, error);
    ok &= dynlib::bind(*h, kLib, "PQsetnonblocking", api.setnonblocking, error);
    ok &= dynlib::bind(*h, kLib, "PQsendQueryParams", api.sendQueryParams, error);
    ok &= dynlib::bind(*h, kLib, "PQflush", api.flush, error);
    ok &= dynlib::bind(*h, kLib, "PQconsumeInput", api.consumeInput, error);
    ok &= dynlib::bind(*h, kLib, "PQisBusy", api.isBusy, error);
    ok &= dynlib::bind(*h, kLib, "PQgetResult", api.getResult, error);
    ok &= dynlib::bind(*h, kLib, "PQresultStatus", api.resultStatus, error);
    ok &= dynlib::bind(*h, kLib, "PQresultErrorMessage", api.resultErrorMessage, error);
    ok &= dynlib::bind(*h, kLib, "PQclear", api.clear, error);
    ok &= dynlib::bind(*h, kLib, "PQntuples", api.ntuples, error);
    ok &= dynlib::bind(*h, kLib, "PQnfields", api.nfields, error);
    ok &= dynlib::bind(*h, kLib, "PQgetisnull", api.getisnull, error);
    ok &= dynlib::bind(*h, kLib, "PQgetvalue", api.getvalue, error);
    ok &= dynlib::bind(*h, kLib, "PQgetlength", api.getlength, error);
    ok &= dynlib::bind(*h, kLib, "PQconninfoParse", api.conninfoParse, error);
    ok &= dynlib::bind(*h, kLib, "PQconninfoFree", api.conninfoFree, error);
    ok &= dynlib::bind(*h, kLib, "PQfreemem", api.freemem, error);
    if (!ok) error = "PostgreSQL client unavailable: " + error;
  });
  if (!error.empty()) return fail(error);
  return &api;
}

// The settings as the binding check judges them and the connection uses them, so that what
// is confirmed is what connects: host, name, user and SSL mode trimmed, and an IPv6 host given
// in brackets taken without them. The password is used as given: it is not judged, and blanks
// may belong to it.
struct Binding {
  std::string host, name, user, sslMode;
};

Binding settingsOf(const Config& cfg) {
  Binding s{std::string(trimSpace(cfg.DatabaseHost)), std::string(trimSpace(cfg.DatabaseName)),
             std::string(trimSpace(cfg.DatabaseUser)), std::string(trimSpace(cfg.DatabaseSSLMode))};
  if (s.host.size() > 2 && s.host.front() == '[' && s.host.back() == ']' && s.host.find(':') != std::string::npos) {
    s.host = s.host.substr(1, s.host.size() - 2);
  }
  return s;
}

// The host as a URL writes it: an IPv6 address (it holds ":") in brackets.
std::string hostPart(const Binding& s) { return s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host; }

// "2025-03-04 05:06:07.123456+00" or "...-07:30" (ISO date style, any session zone).
std::optional<TimePoint> parseTimestamp(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  if (s.size() < 19) return std::nullopt;
  auto num = [&](size_t at, size_t len, int& out) {
    return std::from_chars(s.data() + at, s.data() + at + len, out).ec == std::errc();
  };
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, sec)) {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t micros = 0;
  if (i < s.size() && s[i] == '.') {
    // The fraction's first six digits are the microseconds; further digits are dropped.
    const size_t begin = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    const size_t digits = std::min<size_t>(i - begin, 6);
    std::from_chars(s.data() + begin, s.data() + begin + digits, micros);
    for (size_t k = digits; k < 6; ++k) micros *= 10;
  }
  int offsetSeconds = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh = 0, om = 0, os = 0;
    if (!num(i, 2, oh)) return std::nullopt;
    i += 2;
    if (i < s.size() && s[i] == ':') {
      num(i + 1, 2, om);
      i += 3;
    }
    if (i < s.size() && s[i] == ':') num(i + 1, 2, os);
    offsetSeconds = sign * (oh * 3600 + om * 60 + os);
  }
  const sys_days date = year{y} / month{static_cast<unsigned>(mo)} / std::chrono::day{static_cast<unsigned>(d)};
  return TimePoint{date} + hours{h} + minutes{mi} + seconds{sec} + microseconds{micros} - seconds{offsetSeconds};
}

// One wait for the connection's socket: ready for `events`, or failed with the text of
// whichever bound ended it. `end` is the wait's own bound, `ctx` may end it earlier.
Result<void> waitSocket(int fd, short events, const Context& ctx, std::chrono::steady_clock::time_point end,
                        std::string_view boundText) {
  using namespace std::chrono;
  if (fd < 0) return fail("no connection to the server");
  while (true) {
    if (ctx.cancelled()) return fail(kContextCanceled, ErrorKind::kCancelled);
    const auto now = steady_clock::now();
    const auto own = ceil<milliseconds>(end - now);
    const auto left = ctx.bound(own);
    if (left <= milliseconds::zero()) {
      if (own <= milliseconds::zero()) return fail(std::string(boundText), ErrorKind::kTimedOut);
      return fail(budgetSpentText(ctx), ErrorKind::kTimedOut);
    }
    // Polled in short slices, so that a cancelled context is seen within one.
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), 100)));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno));
  }
}

class PgDB final : public DB {
 public:
  PgDB(const Pq* api, std::string conninfo, std::vector<std::pair<const char*, std::string>> defaults)
      : pq_(*api), conninfo_(std::move(conninfo)), defaults_(std::move(defaults)) {}
  ~PgDB() override { Close(); }

  void Close() override {
    if (conn_ != nullptr) {
      // The connection is non-blocking: the goodbye message is sent if the socket takes
      // it, and closing never waits on a server that stopped reading.
      pq_.finish(conn_);
      conn_ = nullptr;
    }
  }

  Result<void> Ping(const Context& ctx) override {
    auto res = exec(ctx, "SELECT 1", {});
    if (!res) return std::unexpected(res.error());
    pq_.clear(*res);
    return {};
  }

  Row QueryRow(const Context& ctx, std::string_view sql, const std::vector<QueryArg>& args) override {
    auto exec = this->exec(ctx, sql, args);
    if (!exec) return Row::failed(exec.error());
    PGresult* res = *exec;
    if (pq_.ntuples(res) == 0) {
      pq_.clear(res);
      return Row::failed(Error("no rows in result set", ErrorKind::kNoRows));
    }
    std::vector<std::optional<std::string>> cols;
    const int n = pq_.nfields(res);
    cols.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      if (pq_.getisnull(res, 0, i)) {
        cols.emplace_back(std::nullopt);
      } else {
        cols.emplace_back(std::string(pq_.getvalue(res, 0, i), static_cast<size_t>(pq_.getlength(res, 0, i))));
      }
    }
    pq_.clear(res);
    return Row::of(std::move(cols));
  }

 private:
  // The failure of a wait on an open connection: the connection is dropped, since the
  // exchange on it is cut in the middle; the next statement would connect again.
  std::unexpected<Error> abandon(Error e) {
    Close();
    return std::unexpected(std::move(e));
  }

  // Sends one statement and waits for its whole result, which the caller clears. Every wait
  // is bounded on this side of the connection: by kQueryWaitSeconds, and by the context's
  // budget. A result that is not rows fails with the server's message.
  Result<PGresult*> exec(const Context& ctx, std::string_view sql, const std::vector<QueryArg>& args) {
    auto res = execOnce(ctx, sql, args);
    // A cancelled call is the caller's doing; anything else counts against the database.
    if (!res && res.error().kind != ErrorKind::kCancelled) upstream::noteFailure(upstream::Kind::kDatabase);
    return res;
  }
  Result<PGresult*> execOnce(const Context& ctx, std::string_view sql, const std::vector<QueryArg>& args) {
    if (ctx.cancelled()) return fail(kContextCanceled, ErrorKind::kCancelled);
    if (ctx.expired()) return fail(budgetSpentText(ctx), ErrorKind::kTimedOut);
    TL_TRY_VOID(connect(ctx));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kQueryWaitSeconds);
    constexpr std::string_view kWaitText = "no reply from the database server within the query wait";

    std::vector<const char*> values;
    values.reserve(args.size());
    for (const auto& a : args) values.push_back(a ? a->c_str() : nullptr);
    const std::string text(sql);
    if (pq_.sendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                            nullptr, 0) == 0) {
      return abandon(Error(std::string(trimSpace(pq_.errorMessage(conn_)))));
    }
    // Sending: the socket may take the statement in parts.
    while (true) {
      const int flushed = pq_.flush(conn_);
      if (flushed == 0) break;
      if (flushed < 0) return abandon(Error(std::string(trimSpace(pq_.errorMessage(conn_)))));
      if (auto w = waitSocket(pq_.socket(conn_), POLLIN | POLLOUT, ctx, end, kWaitText); !w) return abandon(w.error());
      if (pq_.consumeInput(conn_) == 0) return abandon(Error(std::string(trimSpace(pq_.errorMessage(conn_)))));
    }
    // Reading: every result of the statement, keeping the first.
    PGresult* first = nullptr;
    while (true) {
      while (pq_.isBusy(conn_) != 0) {
        if (auto w = waitSocket(pq_.socket(conn_), POLLIN, ctx, end, kWaitText); !w) {
          if (first != nullptr) pq_.clear(first);
          return abandon(w.error());
        }
        if (pq_.consumeInput(conn_) == 0) {
          if (first != nullptr) pq_.clear(first);
          return abandon(Error(std::string(trimSpace(pq_.errorMessage(conn_)))));
        }
      }
      PGresult* res = pq_.getResult(conn_);
      if (res == nullptr) break;
      if (first == nullptr) {
        first = res;
      } else {
        pq_.clear(res);
      }
    }
    if (first == nullptr) return fail(std::string(trimSpace(pq_.errorMessage(conn_))));
    if (pq_.resultStatus(first) != PGRES_TUPLES_OK) {
      Error e(std::string(trimSpace(pq_.resultErrorMessage(first))));
      pq_.clear(first);
      return std::unexpected(std::move(e));
    }
    return first;
  }

  Result<void> connect(const Context& ctx) {
    if (conn_ != nullptr && pq_.status(conn_) == CONNECTION_OK) return {};
    Close();
    // The PG* defaults of the run's settings come first, as keywords; then the settings string,
    // passed as one "dbname" value that libpq expands and whose values win over the defaults;
    // then the session options, which are made of constants only and, as the last keyword, win
    // over anything before. The session is read-only by default,
    // whatever the role may do, and no statement may run longer than
    // kStatementTimeoutSeconds. Time values are read in the ISO date style; the session zone
    // stays the server's, so times the database renders into JSON pass through as it writes
    // them.
    static const std::string kOptions = "-c DateStyle=ISO -c default_transaction_read_only=on -c statement_timeout=" +
                                        std::to_string(kStatementTimeoutSeconds) + "s";
    std::vector<const char*> keywords, values;
    for (const auto& [k, v] : defaults_) {
      keywords.push_back(k);
      values.push_back(v.c_str());
    }
    keywords.insert(keywords.end(), {"dbname", "options", nullptr});
    values.insert(values.end(), {conninfo_.c_str(), kOptions.c_str(), nullptr});
    conn_ = pq_.connectStartParams(keywords.data(), values.data(), /*expand_dbname=*/1);
    if (conn_ == nullptr) return fail("out of memory");
    const auto failed = [&](Error e) {
      Close();
      return std::unexpected(std::move(e));
    };
    if (pq_.status(conn_) == CONNECTION_BAD) return failed(Error(std::string(trimSpace(pq_.errorMessage(conn_)))));
    // The whole opening (every host the settings name, the TLS handshake, the login) is
    // bounded by kConnectTimeoutSeconds and by the context's budget.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kConnectTimeoutSeconds);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return failed(Error(std::string(trimSpace(pq_.errorMessage(conn_)))));
      const short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      if (auto w = waitSocket(pq_.socket(conn_), events, ctx, end, "timeout expired"); !w) return failed(w.error());
      st = pq_.connectPoll(conn_);
    }
    if (pq_.setnonblocking(conn_, 1) != 0) return failed(Error(std::string(trimSpace(pq_.errorMessage(conn_)))));
    return {};
  }

  const Pq& pq_;
  std::string conninfo_;
  std::vector<std::pair<const char*, std::string>> defaults_;
  PGconn* conn_ = nullptr;
};

// The libpq settings a run's environment may carry, with their connection keywords: what libpq
// would read from the process environment as defaults, taken from the run's settings instead,
// so that a .env file can name them. PGDATABASE is left out: the settings string always names
// the database, and libpq expands only the first "dbname" it is given.
constexpr std::pair<std::string_view, const char*> kLibpqSettings[] = {
    {"PGHOST", "host"},
    {"PGHOSTADDR", "hostaddr"},
    {"PGPORT", "port"},
    {"PGUSER", "user"},
    {"PGPASSWORD", "password"},
    {"PGPASSFILE", "passfile"},
    {"PGCHANNELBINDING", "channel_binding"},
    {"PGSERVICE", "service"},
    {"PGOPTIONS", "options"},
    {"PGAPPNAME", "application_name"},
    {"PGSSLMODE", "sslmode"},
    {"PGREQUIRESSL", "requiressl"},
    {"PGSSLCOMPRESSION", "sslcompression"},
    {"PGSSLCERT", "sslcert"},
    {"PGSSLKEY", "sslkey"},
    {"PGSSLROOTCERT", "sslrootcert"},
    {"PGSSLCRL", "sslcrl"},
    {"PGSSLCRLDIR", "sslcrldir"},
    {"PGSSLSNI", "sslsni"},
    {"PGREQUIREPEER", "requirepeer"},
    {"PGSSLMINPROTOCOLVERSION", "ssl_min_protocol_version"},
    {"PGSSLMAXPROTOCOLVERSION", "ssl_max_protocol_version"},
    {"PGGSSENCMODE", "gssencmode"},
    {"PGKRBSRVNAME", "krbsrvname"},
    {"PGGSSLIB", "gsslib"},
    {"PGCONNECT_TIMEOUT", "connect_timeout"},
    {"PGCLIENTENCODING", "client_encoding"},
    {"PGTARGETSESSIONATTRS", "target_session_attrs"},
};

}  // namespace

Result<void> Row::Scan(const std::vector<ScanDest>& dests) const {
  if (error_) return std::unexpected(*error_);
  if (dests.size() != columns_.size()) {
    return fail("expected " + std::to_string(columns_.size()) + " destination arguments in Scan, not " +
                std::to_string(dests.size()));
  }
  for (size_t i = 0; i < dests.size(); ++i) {
    const auto& v = columns_[i];
    const auto bad = [&](std::string why) {
      return fail("can't scan column " + std::to_string(i) + ": " + std::move(why));
    };
    if (auto* p = std::get_if<std::optional<std::string>*>(&dests[i])) {
      **p = v;
      continue;
    }
    if (!v) return bad("cannot scan NULL into a non-nullable destination");
    if (auto* p = std::get_if<std::string*>(&dests[i])) {
      **p = *v;
    } else if (auto* p = std::get_if<bool*>(&dests[i])) {
      if (*v == "t" || *v == "true") {
        **p = true;
      } else if (*v == "f" || *v == "false") {
        **p = false;
      } else {
        return bad("not a boolean: " + *v);
      }
    } else if (auto* p = std::get_if<int64_t*>(&dests[i])) {
      int64_t n = 0;
      const auto r = std::from_chars(v->data(), v->data() + v->size(), n);
      if (r.ec != std::errc() || r.ptr != v->data() + v->size()) return bad("not a 64-bit integer: " + *v);
      **p = n;
    } else if (auto* p = std::get_if<TimePoint*>(&dests[i])) {
      auto t = parseTimestamp(*v);
      if (!t) return bad("not a point in time: " + *v);
      **p = *t;
    }
  }
  return {};
}

BindingCheck verifyCanonicalConfig(const Config* cfg) {
  BindingCheck check;
  if (cfg == nullptr) {
    check.notes.push_back("config could not be loaded");
    return check;
  }
  const Binding s = settingsOf(*cfg);
  if (s.name != "staplebox") {
    check.notes.push_back("DATABASE_NAME must be the canonical operations database \"staplebox\"");
  }
  if (s.host.empty()) check.notes.push_back("DATABASE_HOST is required");
  if (cfg->DatabasePort <= 0) check.notes.push_back("DATABASE_PORT is required");
  if (s.user.empty()) check.notes.push_back("DATABASE_USER is required");
  if (s.sslMode.empty()) check.notes.push_back("DATABASE_SSL_MODE is required");
  check.confirmed = check.notes.empty();
  return check;
}

std::string buildDatabaseDSN(const Config& cfg) {
  constexpr std::string_view kUserKeep = "-_.~$&+,;=";
  const Binding s = settingsOf(cfg);
  std::string dsn = "postgres://";
  if (!s.user.empty()) {
    dsn.append(url::escape(s.user, kUserKeep));
    if (!trimSpace(cfg.DatabasePassword).empty()) dsn.append(":").append(url::escape(cfg.DatabasePassword, kUserKeep));
    dsn.append("@");
  }
  dsn.append(url::escape(hostPart(s), "-_.~!$&'()*+,;=:[]<>\""));
  dsn.append(":").append(std::to_string(cfg.DatabasePort));
  dsn.append("/").append(url::escape(s.name, "-_.~$&+,/:;=@"));
  dsn.append("?sslmode=").append(url::escape(s.sslMode, "-_.~", /*spaceAsPlus=*/true));
  return dsn;
}

std::string redactedDatabaseURL(const Config* cfg) {
  if (cfg == nullptr) return "";
  const Binding s = settingsOf(*cfg);
  return "postgres://" + s.user + ":<redacted>@" + hostPart(s) + "/" + s.name + "?sslmode=" + s.sslMode;
}

Result<std::unique_ptr<DB>> openDatabase(const Context&, const Config& cfg) {
  auto api = pq();
  if (!api) return std::unexpected(api.error());
  const Pq& pqApi = **api;
  const std::string dsn = buildDatabaseDSN(cfg);
  char* err = nullptr;
  PQconninfoOption* opts = pqApi.conninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err ? std::string(trimSpace(err)) : "invalid connection string";
    if (err) pqApi.freemem(err);
    return fail("cannot parse `" + redactedDatabaseURL(&cfg) + "`: " + msg);
  }
  std::string sslmode;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "sslmode") == 0 && o->val != nullptr) sslmode = o->val;
  }
  pqApi.conninfoFree(opts);
  // libpq checks the SSL mode only when it connects; refuse an unknown one here.
  static const char* const kModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
  bool known = false;
  for (const char* m : kModes) known = known || sslmode == m;
  if (!known) return fail("cannot parse `" + redactedDatabaseURL(&cfg) + "`: invalid sslmode \"" + sslmode + "\"");
  std::vector<std::pair<const char*, std::string>> defaults;
  const auto settings = cfg.settings ? cfg.settings : Settings::process();
  for (const auto& [name, keyword] : kLibpqSettings) {
    if (auto v = settings->get(name); v && !v->empty()) defaults.emplace_back(keyword, std::string(*v));
  }
  return std::unique_ptr<DB>(std::make_unique<PgDB>(*api, dsn, std::move(defaults)));
}

}  // namespace tl::ops
