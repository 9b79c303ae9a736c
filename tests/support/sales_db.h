// A fixture over the private PostgreSQL server for the sales reports: the three operator
// tables emptied before each test and restored after tests that hide one, a runner reading
// the test server, and seeders for leads and call rows.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ops/cli.h"
#include "support/pg.h"

namespace tl::test {

// One crm_leads row. The defaults make a clean Tradeloom lead approved for calling; a field
// set to nullopt is stored as NULL.
struct LeadRow {
  std::string key;
  std::string company;
  std::string business_line = "tradeloom";
  std::string offer = "API-first order infrastructure trial";
  std::string phone = "+13105550100";
  std::optional<std::string> timezone = "America/Los_Angeles";
  std::optional<std::string> metro = "Los Angeles";
  bool do_not_call = false;
  std::string approval_state = "call_approved";
  std::string crm_stage = "call_approved";
  std::optional<std::string> next_action = "Call during California business hours, one attempt only.";
  std::optional<std::string> last_outcome = std::nullopt;
  std::optional<std::string> source_url_phone = "https://lead.example/contact";
  std::optional<std::string> source_url_fit = "https://lead.example/shop";
  std::optional<std::string> notes = "Storefront with manual order export.";
};

// What one command run wrote and returned.
struct CommandResult {
  int code = -1;
  std::string out;
  std::string err;
};
// Runs `words` through `runner` with fresh buffers as its writers.
CommandResult runCommand(const ops::CLI& runner, const std::vector<std::string>& words,
                         const Context& ctx = Context::background());

// A runner whose configuration loader counts its calls and, from call `from` on (counting
// from 1), names a database other than the canonical one.
ops::CLI unconfirmedFrom(const ops::CLI& runner, int from, std::shared_ptr<int> loads);

class SalesDbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A runner whose configuration is the test server's and whose writers are buffers; its clock
  // is the one fixTime set, if any.
  ops::CLI cli() const;
  // Fixes the time the runners of this test take as now.
  void fixTime(ops::Time t) {
    now_ = [t] { return t; };
  }
  // Sets one setting of the runs' settings (as a .env file would); a secret among them is
  // remembered for redaction, as a run's loading does.
  void setting(const std::string& name, const std::string& value);
  // The same with a database name other than the canonical one.
  ops::CLI unconfirmedCli() const;
  // A runner whose database refuses the connection (a wrong password): the ping fails.
  ops::CLI unreachableCli() const;
  // A runner whose database cannot even be opened (settings the client rejects).
  ops::CLI unopenableCli() const;

  static void lead(const LeadRow& row);
  // `count` clean approved leads named "<prefix> NN", keys "<prefix>-NN".
  static void cleanLeads(const std::string& prefix, int count);
  // One call row in `status`, last changed `ago` (an SQL interval) before now, with a stored
  // provider response `vapi` (an SQL jsonb expression).
  static void call(const std::string& callId, const std::string& status, const std::string& ago,
                   const std::string& vapi = "NULL");
  // Hides a table under another name until the test ends.
  static void hideTable(const std::string& table);
  // A digest of every row of the three tables, to show a command changed nothing.
  static std::string tablesDigest();

  std::optional<ops::Config> cfg;

 private:
  ops::CLI withClock(ops::CLI c) const;
  ops::Clock now_;
};

}  // namespace tl::test
