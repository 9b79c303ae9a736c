// calls get against the private PostgreSQL server, with seeded rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "ops/calls/detail.h"
#include "ops/calls/stale_evidence.h"
#include "ops/calls/status.h"
#include "support/pg.h"

namespace tl::ops {
namespace {

using test::CallsDbTest;
using test::kLead;
using test::kUuidA;
using test::ownerExec;

// Every column of the row is set, so the full JSON form can be compared whole. The id passed to
// callsGet has padding, which is trimmed before the lookup.
TEST_F(CallsDbTest, CallDetailByTrimmedIdAsAParameter) {
  ownerExec(
      "INSERT INTO sales_calls (id, lead_id, phone_e164, provider, assistant_id, campaign, voice, status, call_id, "
      "idempotency_key, vapi_request, vapi_response, created_at, updated_at) VALUES ('" +
      std::string(kUuidA) + "', '" + kLead +
      "', '+13105550123', 'vapi', 'asst-1', 'ca-pilot', 'tessa', 'ringing', 'call-1', 'idem-1', '{}', '{}', "
      "'2025-03-04 05:06:07.5+00', '2025-03-04 05:16:07+00')");
  // Three events for this call id, reported as event_count 3.
  events("call-1", 3);
  auto r = callsGet(cli(), Context::background(), "  call-1 ").value();
  // Timestamps come out in UTC with a Z and show a fractional part only when the stored time has
  // one: .5 on created_at, none on updated_at. The '{}' request and response columns count as
  // present.
  EXPECT_EQ(json::compact(toJson(r)).value(),
            R"({"command":"calls get","call_id":"call-1","observability_readiness":"ready","observability_ready":true,)"
            R"("canonical_db_binding_confirmed":true,"live_calling_allowed":false,)"
            R"("live_calling_gate":"requires explicit human approval","call_create_enabled":false,"found":true,)"
            R"("call":{"id":"aaaaaaaa-0000-4000-8000-00000000000a","lead_id":"11111111-1111-4111-8111-111111111111",)"
            R"("phone_e164":"+13105550123","provider":"vapi","assistant_id":"asst-1","campaign":"ca-pilot",)"
            R"("voice":"tessa","status":"ringing","call_id":"call-1","idempotency_key":"idem-1",)"
            R"("vapi_request_present":true,"vapi_response_present":true,"created_at":"2025-03-04T05:06:07.5Z",)"
            R"("updated_at":"2025-03-04T05:16:07Z"},"summary":{"event_count":3}})");

  // The fixture leaves vapi_request unset and vapi_response NULL, so both presence flags are
  // false.
  call("bare", "queued", "1 minute");
  auto bare = callsGet(cli(), Context::background(), "bare").value();
  const std::string j = json::compact(toJson(bare)).value();
  EXPECT_NE(j.find(R"("status":"queued","call_id":"bare","vapi_request_present":false,"vapi_response_present":false)"),
            std::string::npos)
      << j;

  // An unknown id still yields a successful report. found is false, the call holds empty strings
  // and the zero time 0001-01-01, campaign and voice are left out, and a note says the call was
  // not found.
  auto missing = callsGet(cli(), Context::background(), "nope").value();
  EXPECT_EQ(json::compact(toJson(missing)).value(),
            R"({"command":"calls get","call_id":"nope","observability_readiness":"ready","observability_ready":true,)"
            R"("canonical_db_binding_confirmed":true,"live_calling_allowed":false,)"
            R"("live_calling_gate":"requires explicit human approval","call_create_enabled":false,"found":false,)"
            R"("call":{"id":"","lead_id":"","phone_e164":"","provider":"","assistant_id":"","status":"","call_id":"",)"
            R"("vapi_request_present":false,"vapi_response_present":false,"created_at":"0001-01-01T00:00:00Z",)"
            R"("updated_at":"0001-01-01T00:00:00Z"},"summary":{"event_count":0},"notes":["call not found"]})");

  // An id that trims to nothing is refused with readiness blocked.
  auto blank = callsGet(cli(), Context::background(), "   ").value();
  EXPECT_EQ(blank.header.observability_readiness, "blocked");
  EXPECT_EQ(blank.header.notes, std::vector<std::string>{"call_id is required"});
}

TEST_F(CallsDbTest, HostileCallIdsStayData) {
  // The id holds a quote, a semicolon, a comment marker and markup characters, then 5000 filler
  // bytes, then two bytes that are not valid UTF-8.
  const std::string hostile = "x'; DELETE FROM sales_calls; --\"\\<b>&" + std::string(5000, 'z') + "\xff\xfe";
  call("c1", "queued", "1 minute");
  auto r = callsGet(cli(), Context::background(), hostile);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // PostgreSQL refuses the invalid UTF-8 parameter: a failed read, never a changed statement.
  EXPECT_EQ(r->header.observability_readiness, "unknown");
  EXPECT_EQ(r->header.notes, std::vector<std::string>{"failed to fetch sales call"});
  // Dropping the two trailing bytes leaves valid text that still holds the SQL and markup
  // characters.
  const std::string validHostile = hostile.substr(0, hostile.size() - 2);
  auto valid = callsGet(cli(), Context::background(), validHostile).value();
  EXPECT_FALSE(valid.found);
  EXPECT_EQ(valid.header.notes, std::vector<std::string>{"call not found"});
  const std::string j = json::compact(toJson(valid)).value();
  EXPECT_NE(j.find(R"(\"\\\u003cb\u003e\u0026)"), std::string::npos) << j.substr(0, 120);
  // The DELETE text never ran, since the one seeded row is still counted.
  EXPECT_EQ(callsStatus(cli(), Context::background()).value().summary.total_calls, 1);
}

// Two rows share a call id, with different statuses and ages.
TEST_F(CallsDbTest, DuplicatedCallIdsShowOneRow) {
  call("dup", "queued", "2 hours");
  call("dup", "ringing", "3 hours");
  events("dup", 2);
  auto r = callsGet(cli(), Context::background(), "dup").value();
  EXPECT_TRUE(r.found);
  // Either row may come back; the test accepts whichever one is returned.
  EXPECT_TRUE(r.call.status == "queued" || r.call.status == "ringing");
  // Events are matched by call id, so the single returned row reports both events.
  EXPECT_EQ(r.event_count, 2);
  auto stale = callsStaleEvidence(cli(), Context::background()).value();
  // The stale-evidence report lists each row separately, and each sees both events of the shared
  // call id.
  ASSERT_EQ(stale.items.size(), 2u);
  EXPECT_EQ(stale.items[0].event_count, 2);
  EXPECT_EQ(stale.items[1].event_count, 2);
}

}  // namespace
}  // namespace tl::ops
