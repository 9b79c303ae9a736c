#include "support/pg.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>

#include "ops/database.h"

namespace tl::test {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<ops::Config> testDatabaseConfig() {
  const auto host = env("TL_TEST_DATABASE_HOST");
  const auto port = env("TL_TEST_DATABASE_PORT");
  if (!host || !port) return std::nullopt;
  ops::Config c;
  c.DatabaseHost = *host;
  c.DatabasePort = std::atoi(port->c_str());
  c.DatabaseName = env("TL_TEST_DATABASE_NAME").value_or("staplebox");
  c.DatabaseUser = env("TL_TEST_DATABASE_USER").value_or("");
  c.DatabasePassword = env("TL_TEST_DATABASE_PASSWORD").value_or("");
  c.DatabaseSSLMode = env("TL_TEST_DATABASE_SSL_MODE").value_or("disable");
  return c;
}

namespace {

// Runs each of `statements` as the owner, in order on one connection, and keeps the first
// value of each one's first row in `firsts`.
void runAsOwner(const std::vector<std::string>& statements, std::vector<std::string>& firsts) {
  auto cfg = testDatabaseConfig();
  ASSERT_TRUE(cfg.has_value());
  cfg->DatabaseUser = env("TL_TEST_PG_OWNER_USER").value_or("");
  cfg->DatabasePassword = env("TL_TEST_PG_OWNER_PASSWORD").value_or("");
  const std::string dsn = ops::buildDatabaseDSN(*cfg);
  PGconn* conn = PQconnectdb(dsn.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  for (const auto& sql : statements) {
    PGresult* res = PQexec(conn, sql.c_str());
    const auto status = PQresultStatus(res);
    const std::string message = PQresultErrorMessage(res);
    std::string first;
    if (status == PGRES_TUPLES_OK && PQntuples(res) > 0 && PQnfields(res) > 0 && !PQgetisnull(res, 0, 0)) {
      first = PQgetvalue(res, 0, 0);
    }
    PQclear(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      PQfinish(conn);
      FAIL() << message << "\n" << sql;
    }
    firsts.push_back(std::move(first));
  }
  PQfinish(conn);
}

}  // namespace

void ownerExec(const std::string& sql) {
  std::vector<std::string> ignored;
  runAsOwner({sql}, ignored);
}

std::string ownerQuery(const std::string& sql) {
  std::vector<std::string> firsts;
  runAsOwner({sql}, firsts);
  return firsts.empty() ? "" : firsts[0];
}

std::vector<std::string> ownerSession(const std::vector<std::string>& statements) {
  std::vector<std::string> firsts;
  runAsOwner(statements, firsts);
  return firsts;
}

}  // namespace tl::test
