#include "ops/database.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/dynlib.h"
#include "base/text.h"
#include "base/url.h"

namespace tl::ops {

namespace {

// libpq's entry points, bound when the first report opens a database.
struct Pq {
  decltype(&::PQconnectdbParams) connectdbParams;
  decltype(&::PQstatus) status;
  decltype(&::PQerrorMessage) errorMessage;
  decltype(&::PQfinish) finish;
  decltype(&::PQexec) exec;
  decltype(&::PQexecParams) execParams;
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
    ok &= dynlib::bind(*h, kLib, "PQconnectdbParams", api.connectdbParams, error);
    ok &= dynlib::bind(*h, kLib, "PQstatus", api.status, error);
    ok &= dynlib::bind(*h, kLib, "PQerrorMessage", api.errorMessage, error);
    ok &= dynlib::bind(*h, kLib, "PQfinish", api.finish, error);
    ok &= dynlib::bind(*h, kLib, "PQexec", api.exec, error);
    ok &= dynlib::bind(*h, kLib, "PQexecParams", api.execParams, error);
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

std::string hostPart(const Config& cfg) {
  std::string host = cfg.DatabaseHost;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host;
}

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

class PgDB final : public DB {
 public:
  PgDB(const Pq* api, std::string conninfo) : pq_(*api), conninfo_(std::move(conninfo)) {}
  ~PgDB() override { Close(); }

  void Close() override {
    if (conn_ != nullptr) {
      pq_.finish(conn_);
      conn_ = nullptr;
    }
  }

  Result<void> Ping(const Context& ctx) override {
    if (ctx.cancelled()) return fail(kContextCanceled, ErrorKind::kCancelled);
    TL_TRY_VOID(connect());
    PGresult* res = pq_.exec(conn_, "SELECT 1");
    const bool ok = pq_.resultStatus(res) == PGRES_TUPLES_OK;
    const std::string msg = ok ? "" : std::string(trimSpace(pq_.resultErrorMessage(res)));
    pq_.clear(res);
    if (!ok) return fail(msg);
    return {};
  }

  Row QueryRow(const Context& ctx, std::string_view sql, const std::vector<QueryArg>& args) override {
    if (ctx.cancelled()) return Row::failed(Error(kContextCanceled, ErrorKind::kCancelled));
    if (auto c = connect(); !c) return Row::failed(c.error());
    std::vector<const char*> values;
    values.reserve(args.size());
    for (const auto& a : args) values.push_back(a ? a->c_str() : nullptr);
    const std::string text(sql);
    PGresult* res = pq_.execParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                 nullptr, nullptr, 0);
    if (pq_.resultStatus(res) != PGRES_TUPLES_OK) {
      Error e(std::string(trimSpace(pq_.resultErrorMessage(res))));
      pq_.clear(res);
      return Row::failed(std::move(e));
    }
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
  Result<void> connect() {
    if (conn_ != nullptr && pq_.status(conn_) == CONNECTION_OK) return {};
    Close();
    // The settings string is passed as one "dbname" value that libpq expands, plus the
    // connect time limit and the session options, which are made of constants only and, as
    // later keywords, win over anything the expanded string could carry. The session is
    // read-only by default, whatever the role may do, and no statement may run longer than
    // kStatementTimeoutSeconds. Time values are read in the ISO date style; the session zone
    // stays the server's, so times the database renders into JSON pass through as it writes
    // them.
    const std::string timeout = std::to_string(kConnectTimeoutSeconds);
    static const std::string kOptions = "-c DateStyle=ISO -c default_transaction_read_only=on -c statement_timeout=" +
                                        std::to_string(kStatementTimeoutSeconds) + "s";
    const char* keywords[] = {"dbname", "connect_timeout", "options", nullptr};
    const char* values[] = {conninfo_.c_str(), timeout.c_str(), kOptions.c_str(), nullptr};
    conn_ = pq_.connectdbParams(keywords, values, /*expand_dbname=*/1);
    if (conn_ == nullptr) return fail("out of memory");
    if (pq_.status(conn_) != CONNECTION_OK) {
      std::string msg(trimSpace(pq_.errorMessage(conn_)));
      Close();
      return fail(msg);
    }
    return {};
  }

  const Pq& pq_;
  std::string conninfo_;
  PGconn* conn_ = nullptr;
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
  if (trimSpace(cfg->DatabaseName) != "staplebox") {
    check.notes.push_back("DATABASE_NAME must be the canonical operations database \"staplebox\"");
  }
  if (trimSpace(cfg->DatabaseHost).empty()) check.notes.push_back("DATABASE_HOST is required");
  if (cfg->DatabasePort <= 0) check.notes.push_back("DATABASE_PORT is required");
  if (trimSpace(cfg->DatabaseUser).empty()) check.notes.push_back("DATABASE_USER is required");
  if (trimSpace(cfg->DatabaseSSLMode).empty()) check.notes.push_back("DATABASE_SSL_MODE is required");
  check.confirmed = check.notes.empty();
  return check;
}

std::string buildDatabaseDSN(const Config& cfg) {
  constexpr std::string_view kUserKeep = "-_.~$&+,;=";
  std::string dsn = "postgres://";
  if (!trimSpace(cfg.DatabaseUser).empty()) {
    dsn.append(url::escape(cfg.DatabaseUser, kUserKeep));
    if (!trimSpace(cfg.DatabasePassword).empty()) dsn.append(":").append(url::escape(cfg.DatabasePassword, kUserKeep));
    dsn.append("@");
  }
  dsn.append(url::escape(hostPart(cfg), "-_.~!$&'()*+,;=:[]<>\""));
  dsn.append(":").append(std::to_string(cfg.DatabasePort));
  dsn.append("/").append(url::escape(cfg.DatabaseName, "-_.~$&+,/:;=@"));
  dsn.append("?sslmode=").append(url::escape(cfg.DatabaseSSLMode, "-_.~", /*spaceAsPlus=*/true));
  return dsn;
}

std::string redactedDatabaseURL(const Config* cfg) {
  if (cfg == nullptr) return "";
  return "postgres://" + cfg->DatabaseUser + ":<redacted>@" + hostPart(*cfg) + "/" + cfg->DatabaseName +
         "?sslmode=" + cfg->DatabaseSSLMode;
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
  return std::unique_ptr<DB>(std::make_unique<PgDB>(*api, dsn));
}

}  // namespace tl::ops
