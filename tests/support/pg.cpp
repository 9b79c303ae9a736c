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

std::string ownerDSN() {
  auto cfg = testDatabaseConfig();
  if (!cfg) return "";
  cfg->DatabaseUser = env("TL_TEST_PG_OWNER_USER").value_or("");
  cfg->DatabasePassword = env("TL_TEST_PG_OWNER_PASSWORD").value_or("");
  return ops::buildDatabaseDSN(*cfg);
}

// Runs `sql` as the owner and keeps the first value of its first row in `first`.
void runAsOwner(const std::string& sql, std::string& first) {
  ASSERT_TRUE(testDatabaseConfig().has_value());
  const std::string dsn = ownerDSN();
  PGconn* conn = PQconnectdb(dsn.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* res = PQexec(conn, sql.c_str());
  const auto status = PQresultStatus(res);
  const std::string message = PQresultErrorMessage(res);
  if (status == PGRES_TUPLES_OK && PQntuples(res) > 0 && PQnfields(res) > 0 && !PQgetisnull(res, 0, 0)) {
    first = PQgetvalue(res, 0, 0);
  }
  PQclear(res);
  PQfinish(conn);
  ASSERT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << message << "\n" << sql;
}

}  // namespace

void ownerExec(const std::string& sql) {
  std::string ignored;
  runAsOwner(sql, ignored);
}

std::string ownerQuery(const std::string& sql) {
  std::string first;
  runAsOwner(sql, first);
  return first;
}

OwnerSession::OwnerSession() {
  conn_ = PQconnectdb(ownerDSN().c_str());
  EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
}

OwnerSession::~OwnerSession() { PQfinish(conn_); }

void OwnerSession::exec(const std::string& sql) {
  PGresult* res = PQexec(conn_, sql.c_str());
  const auto status = PQresultStatus(res);
  const std::string message = PQresultErrorMessage(res);
  PQclear(res);
  ASSERT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << message << "\n" << sql;
}

}  // namespace tl::test
