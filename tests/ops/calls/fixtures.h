// What the tests of the call reports share: the header and human form of a hand-built report,
// and a fixture over the private PostgreSQL server that seeds call rows and their events.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ops/cli.h"

namespace tl::test {

// A report header as a run fills it: ready with a confirmed binding, or neither.
inline ops::ReportHeader header(std::string command, bool ready, std::vector<std::string> notes = {}) {
  ops::ReportHeader h;
  h.command = std::move(command);
  if (ready) h.setReady();
  h.canonical_db_binding_confirmed = ready;
  h.notes = std::move(notes);
  return h;
}

// What `writer` writes for `report`.
template <class R>
std::string humanOf(const R& report, void (*writer)(Writer&, const R&)) {
  StringWriter w;
  writer(w, report);
  return w.text;
}

// The lead of the seeded call rows, and two provider call ids of the UUID shape.
inline constexpr const char* kLead = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kUuidA = "aaaaaaaa-0000-4000-8000-00000000000a";
inline constexpr const char* kUuidB = "bbbbbbbb-0000-4000-8000-00000000000b";

// Empty call tables before each test; the tables restored after tests that hide or replace one,
// and the database's planner settings reset.
class CallsDbTest : public ::testing::Test {
 protected:
  std::optional<ops::Config> cfg;
  // The runs' settings: the process's, without a voice provider unless a test names one.
  Settings::Map runSettings = [] {
    Settings::Map m = Settings::process()->all();
    m.erase("VAPI_API_KEY");
    m.erase("VAPI_BASE_URL");
    return m;
  }();

  void SetUp() override;
  void TearDown() override;

  // A setting of the runs' settings (as a .env file would give it); a secret among them is
  // remembered for redaction, as a run's loading does.
  void setting(const std::string& name, const std::string& value);
  // A runner reading the test server with the runs' settings, its writers buffers.
  ops::CLI cli() const;
  // Seeds one call row; `ago` is an SQL interval before now, `vapi` an SQL jsonb expression.
  static void call(const std::string& callId, const std::string& status, const std::string& ago,
                   const std::string& vapi = "NULL", const std::string& campaign = "NULL",
                   const std::string& lead = kLead, const std::string& phone = "+13105550123");
  // Seeds `n` events of one call id.
  static void events(const std::string& callId, int n);
};

}  // namespace tl::test
