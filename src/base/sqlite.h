// A SQLite database file through libsqlite3 (loaded on first use): statements with positional
// parameters, read into rows of integers, texts and byte strings. One Db is one connection;
// its owner serialises the calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tl::sqlite {

// A byte string bound as a BLOB (a plain std::string is bound as TEXT).
struct Blob {
  std::string bytes;
};

using Param = std::variant<std::nullptr_t, int64_t, std::string, Blob>;
// A column read back: NULL, an integer, or the bytes of a TEXT or BLOB.
using Cell = std::variant<std::nullptr_t, int64_t, std::string>;
using Row = std::vector<Cell>;

struct Outcome {
  std::vector<Row> rows;
  int64_t changes = 0;  // rows inserted, updated or deleted
};

class Db {
 public:
  // Opens (creating when missing) the database file at `path`, created with mode 0600 and
  // kept at 0600, with a busy time-out of 5 s. Fails with "open %s: %s".
  static Result<std::unique_ptr<Db>> open(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs one statement with `params` bound to ?1, ?2, ... Fails with "sqlite: %s".
  Result<Outcome> run(std::string_view sql, const std::vector<Param>& params = {});
  // Runs statements without parameters, separated by semicolons.
  Result<void> script(std::string_view sql);

 private:
  explicit Db(void* handle) : handle_(handle) {}
  void* handle_;
};

// The integer or text of a cell; 0 and "" for NULL or the other kind.
int64_t integer(const Cell& c);
const std::string& text(const Cell& c);

}  // namespace tl::sqlite
