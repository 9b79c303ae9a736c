// The database binding: the check that the settings name the canonical operations database,
// the connection string and its redacted display form, and the DB handle every report reads
// through (libpq).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ops/config.h"

namespace tl::ops {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// Destinations a Row can fill: boolean, 64-bit integer, bytes or text, nullable text, time.
using ScanDest = std::variant<bool*, int64_t*, std::string*, std::optional<std::string>*, TimePoint*>;

// One result row of a single-row query, or the error that the query gave. A query that gave
// no row fails Scan with kind kNoRows ("no rows in result set").
class Row {
 public:
  static Row failed(Error e) { return Row(std::move(e)); }
  static Row of(std::vector<std::optional<std::string>> columns) { return Row(std::move(columns)); }

  // Fills the destinations in column order. Fails with the query's error, "no rows in result
  // set", or "can't scan column %d: ..." when a value does not fit its destination.
  Result<void> Scan(const std::vector<ScanDest>& dests) const;

 private:
  explicit Row(Error e) : error_(std::move(e)) {}
  explicit Row(std::vector<std::optional<std::string>> c) : columns_(std::move(c)) {}
  std::optional<Error> error_;
  std::vector<std::optional<std::string>> columns_;
};

using QueryArg = std::optional<std::string>;  // a text parameter, or SQL null

// The database handle of one report run. Close releases it (also done on destruction).
// Ping and QueryRow connect when there is no open connection; each of their waits ends at
// its own bound (kConnectTimeoutSeconds, kQueryWaitSeconds) or at the context's deadline,
// whichever comes first, and once the deadline has passed they fail at once.
class DB {
 public:
  virtual ~DB() = default;
  virtual void Close() = 0;
  virtual Result<void> Ping(const Context& ctx) = 0;
  // Runs a constant SQL text with positional parameters ($1, $2, ...), values only ever
  // passed as parameters.
  virtual Row QueryRow(const Context& ctx, std::string_view sql, const std::vector<QueryArg>& args) = 0;
};

// The canonical binding check: confirmed, and the notes that explain a failure.
struct BindingCheck {
  bool confirmed = false;
  std::vector<std::string> notes;
};
// The check, the connection string and its display form all read the same values: host,
// name, user and SSL mode trimmed, and an IPv6 host given as "[addr]" taken as addr. What the
// check confirms is therefore what the connection uses.
BindingCheck verifyCanonicalConfig(const Config* cfg);

// "postgres://[user[:password]@]host:port/name?sslmode=mode" with each part encoded; an IPv6
// host in brackets, whether or not it was configured with them. The password is written as
// configured.
std::string buildDatabaseDSN(const Config& cfg);

// "postgres://user:<redacted>@host/name?sslmode=mode", the values the connection uses, not
// encoded; "" without a record.
std::string redactedDatabaseURL(const Config* cfg);

// Validates the connection string and returns a handle that connects on first use. Its
// sessions are read-only (default_transaction_read_only) with a statement time limit, set
// as connection options. Fails when the client rejects the settings (an unknown SSL mode, a
// malformed string).
Result<std::unique_ptr<DB>> openDatabase(const Context& ctx, const Config& cfg);

// The bound on establishing a connection (every host named, the TLS handshake, the login),
// so an unreachable host cannot hold the server for minutes. The client enforces it.
inline constexpr int kConnectTimeoutSeconds = 10;

// The bound on one statement. Every report query is a single-row read of the operations
// tables that takes milliseconds; a statement still running after this long is stuck (on a
// lock, or a table grown beyond what the query was written for) and would hold the
// single-threaded server. Twenty seconds is the bound an HTTP exchange has too.
inline constexpr int kStatementTimeoutSeconds = 20;

// The bound on waiting for one statement's reply on an open connection, enforced by the
// client: the statement limit runs on the server, and a server or network that stops
// answering in the middle of an exchange would otherwise be waited for without end. Past it
// the connection is dropped.
inline constexpr int kQueryWaitSeconds = kStatementTimeoutSeconds + 5;

}  // namespace tl::ops
