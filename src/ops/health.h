// tradeloom health: the database settings in use, whether they are the canonical binding,
// and whether the database answers a ping.
#pragma once

#include <optional>
#include <string>

#include "ops/deps.h"
#include "ops/report.h"

namespace tl::ops {

struct HealthReport {
  ReportHeader header;
  struct {
    std::string database_name;
    std::string database_host;
    int64_t database_port = 0;
    std::string database_user;
    std::string database_ssl_mode;
    bool database_password_present = false;
    std::string database_url_redacted;
  } config;
  struct {
    bool reachable = false;
    std::string checked_at;  // omitted when empty
  } database;
};

// Fails only when the configuration cannot be loaded.
Result<HealthReport> health(const Deps& deps, const Context& ctx);

json::Ordered toJson(const HealthReport& r);
void writeHumanHealth(Writer& w, const HealthReport& r);

}  // namespace tl::ops
