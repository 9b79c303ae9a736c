#include "support/pg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/file.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include "ops/database.h"

namespace tl::test {

namespace {

std::optional<std::string> envSetting(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

namespace {

// When the test command gives each test program a server of its own, TL_TEST_PG_ROOT names
// the directory of the servers and TL_TEST_PG_SLOT (set per program by CTest) this program's:
// its settings file (KEY='value' lines, as scripts/pg.sh writes them) is read into the
// process environment once, before the first test reads a setting.
void loadOwnServerSettings() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto root = envSetting("TL_TEST_PG_ROOT");
    const auto slot = envSetting("TL_TEST_PG_SLOT");
    if (!root || !slot) {
      // One server for every program (a developer's own): the programs take turns on it, each
      // holding a lock named after the server's port for as long as it runs.
      if (const auto port = envSetting("TL_TEST_DATABASE_PORT")) {
        const int fd = ::open(("/tmp/tl-test-pg-" + *port + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::flock(fd, LOCK_EX);  // released when the program ends
      }
      return;
    }
    std::ifstream file(*root + "/" + *slot + "/test.env");
    for (std::string line; std::getline(file, line);) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
      ::setenv(line.substr(0, eq).c_str(), value.c_str(), 1);
    }
  });
}

}  // namespace

std::optional<ops::Config> testDatabaseConfig() {
  loadOwnServerSettings();
  const auto host = envSetting("TL_TEST_DATABASE_HOST");
  const auto port = envSetting("TL_TEST_DATABASE_PORT");
  if (!host || !port) return std::nullopt;
  ops::Config c;
  c.DatabaseHost = *host;
  c.DatabasePort = std::atoi(port->c_str());
  c.DatabaseName = envSetting("TL_TEST_DATABASE_NAME").value_or("staplebox");
  c.DatabaseUser = envSetting("TL_TEST_DATABASE_USER").value_or("");
  c.DatabasePassword = envSetting("TL_TEST_DATABASE_PASSWORD").value_or("");
  c.DatabaseSSLMode = envSetting("TL_TEST_DATABASE_SSL_MODE").value_or("disable");
  return c;
}

namespace {

std::string ownerDSN() {
  auto cfg = testDatabaseConfig();
  if (!cfg) return "";
  cfg->DatabaseUser = envSetting("TL_TEST_PG_OWNER_USER").value_or("");
  cfg->DatabasePassword = envSetting("TL_TEST_PG_OWNER_PASSWORD").value_or("");
  return ops::buildDatabaseDSN(*cfg);
}

}  // namespace

OwnerConnection::OwnerConnection() {
  if (!testDatabaseConfig()) {
    ok_ = false;
    ADD_FAILURE() << "no test database";
    return;
  }
  conn_ = PQconnectdb(ownerDSN().c_str());
  if (PQstatus(conn_) != CONNECTION_OK) {
    ok_ = false;
    ADD_FAILURE() << PQerrorMessage(conn_);
  }
}

OwnerConnection::~OwnerConnection() { PQfinish(conn_); }

std::string OwnerConnection::exec(const std::string& sql) {
  if (!ok_) return "";
  PGresult* res = PQexec(conn_, sql.c_str());
  const auto status = PQresultStatus(res);
  const std::string message = PQresultErrorMessage(res);
  std::string first;
  if (status == PGRES_TUPLES_OK && PQntuples(res) > 0 && PQnfields(res) > 0 && !PQgetisnull(res, 0, 0)) {
    first = PQgetvalue(res, 0, 0);
  }
  PQclear(res);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    ok_ = false;
    ADD_FAILURE() << message << "\n" << sql;
  }
  return first;
}

namespace {

// The owner session that ownerExec and ownerQuery share for the whole test program: seeding a
// fixture then costs a round trip per statement, not a new server process each (a third of the
// servers' work in the database tests went to those). Each statement commits on its own, so
// nothing is kept between them. A session whose statement failed, or that names another server,
// is closed and a new one opened on the next call.
std::string sharedOwnerExec(const std::string& sql) {
  static std::mutex m;
  static std::unique_ptr<OwnerConnection> shared;
  static std::string sharedDSN;
  const std::lock_guard lock(m);
  const std::string dsn = ownerDSN();
  if (shared != nullptr && (!shared->ok() || dsn != sharedDSN)) shared.reset();
  if (shared == nullptr) {
    shared = std::make_unique<OwnerConnection>();
    sharedDSN = dsn;
  }
  return shared->exec(sql);
}

}  // namespace

void ownerExec(const std::string& sql) { sharedOwnerExec(sql); }

std::string ownerQuery(const std::string& sql) { return sharedOwnerExec(sql); }

std::vector<std::string> ownerSession(const std::vector<std::string>& statements) {
  OwnerConnection owner;
  std::vector<std::string> firsts;
  for (const auto& sql : statements) {
    firsts.push_back(owner.exec(sql));
    if (!owner.ok()) break;  // the first error ends the session
  }
  return firsts;
}

}  // namespace tl::test
