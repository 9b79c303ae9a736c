// The private PostgreSQL server that the test command starts: its settings for the program
// (the read-only role) and an owner connection for seeding fixtures.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ops/config.h"

struct pg_conn;

namespace tl::test {

// The program's settings for the test server, or none when no server was started. With
// TL_REQUIRE_PG=1 in the environment (as the test command sets it) a missing server fails
// the calling test instead.
std::optional<ops::Config> testDatabaseConfig();

// Runs SQL as the owner role of the test database; fails the calling test on error. This and
// ownerQuery share one owner session for the whole program, each statement committed on its
// own: SQL that leaves a transaction open or changes the session belongs in OwnerConnection
// or ownerSession.
void ownerExec(const std::string& sql);

// The first column of the first row of a query run as the owner ("" for null or no row);
// fails the calling test on error.
std::string ownerQuery(const std::string& sql);

// An owner connection kept open for the life of the object, for state that lasts only as
// long as its session (a transaction holding a lock, a transaction the next statements run
// in). Ended sessions roll back.
class OwnerConnection {
 public:
  OwnerConnection();
  ~OwnerConnection();
  OwnerConnection(const OwnerConnection&) = delete;
  OwnerConnection& operator=(const OwnerConnection&) = delete;
  // Runs `sql` and returns the first column of its first row ("" for null or no row); fails
  // the calling test on error.
  std::string exec(const std::string& sql);
  // False once the connection or a statement failed.
  bool ok() const { return ok_; }

 private:
  ::pg_conn* conn_ = nullptr;
  bool ok_ = true;
};

// Runs `statements` in order on one owner connection, so that a transaction one of them opens
// spans the next ones, and returns the first column of the first row of each ("" for null or
// no row); fails the calling test on the first error.
std::vector<std::string> ownerSession(const std::vector<std::string>& statements);

}  // namespace tl::test

// Skips the test when no server is available and none is required.
#define TL_REQUIRE_TEST_DATABASE(var)                                                    \
  const auto var##_opt = ::tl::test::testDatabaseConfig();                               \
  if (!var##_opt) {                                                                      \
    if (std::getenv("TL_REQUIRE_PG") != nullptr) FAIL() << "TL_TEST_DATABASE_* not set"; \
    GTEST_SKIP() << "no test database (run through scripts/test.sh)";                    \
  }                                                                                      \
  const ::tl::ops::Config& var = *var##_opt
