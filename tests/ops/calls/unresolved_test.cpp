// calls unresolved without a database: the fixed suggestion per row, and the JSON and human
// forms of a hand-built report. The query runs against the real server in unresolved_db_test.cpp.
#include "ops/calls/unresolved.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"

namespace tl::ops {
namespace {

using test::header;
using test::humanOf;

// The fixed suggestions.
constexpr const char* kWaitReadback = "wait for provider/event readback before classification";
constexpr const char* kStaleQueued = "provider readback, then classify stale queued call before new dialing";
constexpr const char* kStaleOpen = "provider readback, then reconcile final outcome before new dialing";
constexpr const char* kInspect = "inspect and classify before new dialing";

TEST(UnresolvedSuggestedAction, FourSentencesByStalenessThenExactStatus) {
  struct Case {
    std::string status;
    bool stale;
    std::string want;
  } cases[] = {
      {"queued", false, kWaitReadback},
      {"in_progress", false, kWaitReadback},
      {"whatever", false, kWaitReadback},
      {"queued", true, kStaleQueued},
      {"started", true, kStaleOpen},
      {"ringing", true, kStaleOpen},
      {"in_progress", true, kStaleOpen},
      // The status is compared exactly as stored.
      {"QUEUED", true, kInspect},
      {" queued", true, kInspect},
      {"in-progress", true, kInspect},
      {"completed", true, kInspect},
      {"", true, kInspect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("status=\"" + c.status + "\" stale=" + (c.stale ? "true" : "false"));
    EXPECT_EQ(unresolvedSuggestedAction(c.status, c.stale), c.want);
  }
}

TEST(UnresolvedForms, StatusesAlwaysListedAndOptionalKeysOmitted) {
  CallsUnresolvedReport r;
  r.header = header("calls unresolved", true);
  EXPECT_EQ(json::compact(toJson(r)).value(),
            R"({"command":"calls unresolved","observability_readiness":"ready","observability_ready":true,)"
            R"("canonical_db_binding_confirmed":true,"live_calling_allowed":false,)"
            R"("live_calling_gate":"requires explicit human approval","call_create_enabled":false,)"
            R"("statuses":["queued","started","ringing","in_progress"],"items":[],)"
            R"("summary":{"total_unresolved":0,"stale":0,"returned":0}})");

  r.header.notes = {"a note"};
  r.items = {
      {"c1", "p1", "l1", "+1******0123", "queued", "usa-launch", "2025-03-04T05:06:07.123456+00:00", 45, true,
       kStaleQueued},
      {"c2", "", "l2", "", "ringing", "", "2025-03-04T05:50:00+00:00", 0, false, kWaitReadback},
  };
  r.summary = {40, 30, 2};
  EXPECT_EQ(json::compact(toJson(r)).value(),
            R"({"command":"calls unresolved","observability_readiness":"ready","observability_ready":true,)"
            R"("canonical_db_binding_confirmed":true,"live_calling_allowed":false,)"
            R"("live_calling_gate":"requires explicit human approval","call_create_enabled":false,)"
            R"("statuses":["queued","started","ringing","in_progress"],"items":[)"
            R"({"call_id":"c1","provider_call_id":"p1","lead_id":"l1","phone_e164_masked":"+1******0123",)"
            R"("status":"queued","campaign":"usa-launch","updated_at":"2025-03-04T05:06:07.123456+00:00",)"
            R"("age_minutes":45,"stale":true,"suggested_action":")" +
                std::string(kStaleQueued) +
                R"("},)"
                R"({"call_id":"c2","lead_id":"l2","phone_e164_masked":"","status":"ringing",)"
                R"("updated_at":"2025-03-04T05:50:00+00:00","age_minutes":0,"stale":false,)"
                R"("suggested_action":")" +
                std::string(kWaitReadback) +
                R"("}],)"
                R"("summary":{"total_unresolved":40,"stale":30,"returned":2},"notes":["a note"]})");
  EXPECT_EQ(humanOf(r, writeHumanCallsUnresolved),
            "readiness=ready ready=true unresolved=40 stale=30 returned=2 live_calling_allowed=false\n");
}

}  // namespace
}  // namespace tl::ops
