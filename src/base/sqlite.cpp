/*
 * Wraps one SQLite connection whose library is resolved at run time. api() binds the sqlite3
 * functions once per process, and each Db method fetches that table before touching its handle.
 * open prepares the file itself before SQLite sees it. run compiles one statement, binds
 * positional parameters, steps through all rows and reads each column as NULL, integer or bytes.
 */
#include "base/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/dynlib.h"

namespace tl::sqlite {

namespace {

// Pointers into libsqlite3, typed with decltype from the SQLite header so each keeps the real
// signature.
struct Api {
  decltype(&::sqlite3_open_v2) open;
  decltype(&::sqlite3_close_v2) close;
  decltype(&::sqlite3_errmsg) errmsg;
  decltype(&::sqlite3_busy_timeout) busyTimeout;
  decltype(&::sqlite3_exec) exec;
  decltype(&::sqlite3_prepare_v2) prepare;
  decltype(&::sqlite3_finalize) finalize;
  decltype(&::sqlite3_bind_null) bindNull;
  decltype(&::sqlite3_bind_int64) bindInt64;
  decltype(&::sqlite3_bind_text) bindText;
  decltype(&::sqlite3_bind_blob) bindBlob;
  decltype(&::sqlite3_step) step;
  decltype(&::sqlite3_column_count) columnCount;
  decltype(&::sqlite3_column_type) columnType;
  decltype(&::sqlite3_column_int64) columnInt64;
  decltype(&::sqlite3_column_blob) columnBlob;
  decltype(&::sqlite3_column_bytes) columnBytes;
  decltype(&::sqlite3_changes) changes;
  decltype(&::sqlite3_free) free;
};

// Loads and binds under call_once. A failure stays in `error` and is returned by every later call,
// so a missing library is never retried.
Result<const Api*> api() {
  static Api a;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr const char* kLib = "libsqlite3.so.0";
    auto h = dynlib::open(kLib);
    if (!h) {
      error = "SQLite unavailable: " + h.error().text;
      return;
    }
    // With &=, each bind is still attempted after one fails.
    bool ok = dynlib::bind(*h, kLib, "sqlite3_open_v2", a.open, error);
    ok &= dynlib::bind(*h, kLib, "sqlite3_close_v2", a.close, error);
    ok &= dynlib::bind(*h, kLib, "sqlite3_errmsg", a.errmsg, error);
    ok &= dynlib::bind(*h, kLib, "sqlite3_busy_timeout", a.busyTimeout, error);
    ok &= dynlib::bind(*h, kLib, "sqlite3_exec", a.exec, error);
    ok &= dynlib::bind(*h, kLib, "sqlite3_prepare_v2", a.prepare, error);
    ok &= dynlib::bind(*h, kLib, "sqlite3_finalize", a.finalize, error);
    ok &= dynlib::bind(*h, kLib, "sqlite3_bind_null", a.bindNull, error);
    ok &= dynlib::bind(*h, kLib, "sqlite3_bind_int64", a.bindInt64, error);
    ok &= dynlib::bind(*h, kLib, "sqlite3_bind_text", a.bindText, error);
    ok &= dynlib::bind(*h, kLib, "sqlite3_bind_blob", a.bindBlob, error);
    ok &= dynlib::bind(*h, kLib, "sqlite3_step", a.step, error);
    ok &= dynlib::bind(*h, kLib, "sqlite3_column_count", a.columnCount, error);
    ok &= dynlib::bind(*h, kLib, "sqlite3_column_type", a.columnType, error);
    ok &= dynlib::bind(*h, kLib, "sqlite3_column_int64", a.columnInt64, error);
    ok &= dynlib::bind(*h, kLib, "sqlite3_column_blob", a.columnBlob, error);
    ok &= dynlib::bind(*h, kLib, "sqlite3_column_bytes", a.columnBytes, error);
    ok &= dynlib::bind(*h, kLib, "sqlite3_changes", a.changes, error);
    ok &= dynlib::bind(*h, kLib, "sqlite3_free", a.free, error);
    if (!ok) error = "SQLite unavailable: " + error;
  });
  if (!error.empty()) return fail(error);
  return &a;
}

sqlite3* db(void* h) { return static_cast<sqlite3*>(h); }

}  // namespace

Result<std::unique_ptr<Db>> Db::open(const std::string& path) {
  auto a = api();
  if (!a) return std::unexpected(a.error());
  // The file is made by this program, readable by its user alone, before SQLite opens it; a
  // file that is not a regular one is refused rather than opened.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // O_NOFOLLOW makes a symbolic link at `path` fail here instead of being followed.
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // The mode given to open applies only when the file is created, so an existing regular file is
  // brought back to 0600 with fchmod.
  const bool private0600 = regular && ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!regular) return fail("open " + path + ": not a regular file");
  if (!private0600) return fail("open " + path + ": cannot set mode 0600");
  sqlite3* h = nullptr;
  // The file exists by now, so no SQLITE_OPEN_CREATE; FULLMUTEX opens the connection in serialized
  // mode.
  const int rc = (*a)->open(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX,
                            nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle, which carries the message and must be closed; a
    // null handle means SQLite could not allocate one.
    std::string why = h ? (*a)->errmsg(h) : "out of memory";
    if (h) (*a)->close(h);
    return fail("open " + path + ": " + why);
  }
  (*a)->busyTimeout(h, 5000);
  return std::unique_ptr<Db>(new Db(h));
}

Db::~Db() {
  // A Db exists only after api() succeeded, and that result is cached, so the close is reached for
  // every Db.
  if (auto a = api()) (*a)->close(db(handle_));
}

Result<void> Db::script(std::string_view sql) {
  auto a = api();
  if (!a) return std::unexpected(a.error());
  char* err = nullptr;
  // exec needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(sql);
  if ((*a)->exec(db(handle_), text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : (*a)->errmsg(db(handle_));
    (*a)->free(err);
    return fail("sqlite: " + why);
  }
  return {};
}

Result<Outcome> Db::run(std::string_view sql, const std::vector<Param>& params) {
  auto a = api();
  if (!a) return std::unexpected(a.error());
  const Api& c = **a;
  sqlite3_stmt* st = nullptr;
  // The length is passed, so `sql` need not be terminated; only its first statement is compiled.
  if (c.prepare(db(handle_), sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    return fail(std::string("sqlite: ") + c.errmsg(db(handle_)));
  }
  // Finalizes the statement on every return below, errors included.
  std::unique_ptr<sqlite3_stmt, decltype(c.finalize)> guard(st, c.finalize);
  for (size_t i = 0; i < params.size(); ++i) {
    // Parameters count from 1, so params[0] binds ?1.
    const int at = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<int64_t>(&params[i])) {
      rc = c.bindInt64(st, at, *n);
    } else if (const auto* s = std::get_if<std::string>(&params[i])) {
      // SQLITE_TRANSIENT has SQLite copy the bytes, so they need not outlive the call.
      rc = c.bindText(st, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else if (const auto* b = std::get_if<Blob>(&params[i])) {
      rc = c.bindBlob(st, at, b->bytes.data(), static_cast<int>(b->bytes.size()), SQLITE_TRANSIENT);
    } else {
      rc = c.bindNull(st, at);
    }
    if (rc != SQLITE_OK) return fail(std::string("sqlite: ") + c.errmsg(db(handle_)));
  }
  Outcome out;
  while (true) {
    const int rc = c.step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(std::string("sqlite: ") + c.errmsg(db(handle_)));
    Row row;
    const int n = c.columnCount(st);
    for (int i = 0; i < n; ++i) {
      // Only NULL and INTEGER are told apart; TEXT, BLOB and any other type take the default
      // branch and are read as bytes.
      switch (c.columnType(st, i)) {
        case SQLITE_NULL:
          row.emplace_back(nullptr);
          break;
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<int64_t>(c.columnInt64(st, i)));
          break;
        default: {
          // The pointer is taken before the size, the order SQLite asks for; a zero-length value
          // can give a null pointer, read as an empty string.
          const void* p = c.columnBlob(st, i);
          const int len = c.columnBytes(st, i);
          row.emplace_back(p ? std::string(static_cast<const char*>(p), static_cast<size_t>(len)) : std::string());
        }
      }
    }
    out.rows.push_back(std::move(row));
  }
  // sqlite3_changes counts the rows of the most recent INSERT, UPDATE or DELETE on this
  // connection.
  out.changes = c.changes(db(handle_));
  return out;
}

int64_t integer(const Cell& c) {
  const auto* n = std::get_if<int64_t>(&c);
  return n ? *n : 0;
}

// A function-local static, so the reference returned for NULL or an integer stays valid.
const std::string& text(const Cell& c) {
  static const std::string kEmpty;
  const auto* s = std::get_if<std::string>(&c);
  return s ? *s : kEmpty;
}

}  // namespace tl::sqlite
