// calls stale-evidence without a database: the classification of one stale row by its stored
// provider response, and the JSON and human forms of a hand-built report. The query runs against
// the real server in stale_evidence_db_test.cpp.
#include "ops/calls/stale_evidence.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fixtures.h"

namespace tl::ops {
namespace {

using test::header;
using test::humanOf;

// The suggested action of each evidence state.
constexpr const char* kEvTerminal = "map provider terminal result to local final outcome";
constexpr const char* kEvOpen = "perform read-only provider readback before local classification";
constexpr const char* kEvPartial = "inspect stored events/provider response, then classify final outcome";
constexpr const char* kEvNeeds = "read provider call detail before any local outcome decision";

// The rules are tried in order: a non-empty ended reason or a terminal stored status, then an open
// stored status, then any events or a stored response, and finally readback; statuses are trimmed
// and compared without regard to case.
TEST(StaleEvidenceState, FirstMatchingRuleWinsAndLocalStatusIsIgnored) {
  struct Case {
    std::string name, storedStatus, endedReason;
    int64_t events;
    bool response;
    std::string wantState, wantAction;
  } cases[] = {
      {"ended reason beats an open status", "queued", "customer-ended-call", 0, true, "provider_terminal", kEvTerminal},
      {"reason of spaces is not empty", "", "   ", 0, false, "provider_terminal", kEvTerminal},
      {"terminal status in any case and padding", "  Completed ", "", 0, false, "provider_terminal", kEvTerminal},
      {"ended", "ENDED", "", 0, false, "provider_terminal", kEvTerminal},
      {"failed", "failed", "", 4, true, "provider_terminal", kEvTerminal},
      {"cancelled", "cancelled", "", 0, false, "provider_terminal", kEvTerminal},
      {"canceled", "canceled", "", 0, false, "provider_terminal", kEvTerminal},
      {"open status", "in_progress", "", 0, false, "provider_still_open", kEvOpen},
      {"open status padded", " Ringing\t", "", 0, false, "provider_still_open", kEvOpen},
      {"open beats events and response", "queued", "", 7, true, "provider_still_open", kEvOpen},
      {"started", "started", "", 0, false, "provider_still_open", kEvOpen},
      // The provider writes "in-progress": a hyphen reads as the underscore.
      {"hyphen is open, no evidence", "in-progress", "", 0, false, "provider_still_open", kEvOpen},
      {"hyphen is open, response present", " In-Progress ", "", 0, true, "provider_still_open", kEvOpen},
      {"status in neither set with a response", "voicemail", "", 0, true, "partial_local_evidence", kEvPartial},
      {"events without a response", "", "", 2, false, "partial_local_evidence", kEvPartial},
      {"nothing at all", "", "", 0, false, "needs_provider_readback", kEvNeeds},
      {"negative event count is not above 0", "", "", -1, false, "needs_provider_readback", kEvNeeds},
  };
  // Each case runs under every local status, including empty and unknown ones, so a result that
  // depended on the local status would fail somewhere in this grid.
  const std::string localStatuses[] = {"queued", "started", "ringing", "in_progress", "completed", "", "junk"};
  for (const auto& c : cases) {
    for (const auto& local : localStatuses) {
      // On failure, the trace names both the case and the local status that produced it.
      SCOPED_TRACE(c.name + " / local=\"" + local + "\"");
      const EvidenceState got = staleEvidenceState(local, c.storedStatus, c.endedReason, c.events, c.response);
      EXPECT_EQ(got.state, c.wantState);
      EXPECT_EQ(got.action, c.wantAction);
    }
  }
}

// Unlike calls status, this report has no live_calling_gate key, and items with empty optional
// fields leave those keys out.
TEST(StaleEvidenceForms, NoGateKeyAndOptionalKeysOmitted) {
  constexpr const char* kNext =
      "use provider readback for missing/still-open evidence, then document final local outcomes before new dialing";
  CallsStaleEvidenceReport r;
  r.header = header("calls stale-evidence", true);
  // The second row has an empty provider call id, stored status and ended reason, and the expected
  // JSON omits those keys instead of writing empty strings; the last field of each row never
  // appears in the JSON.
  r.items = {
      {"c1", "p1", "l1", "+1******0123", "queued", "ended", "customer-ended-call", 2, true, "provider_terminal",
       kEvTerminal, "row-1"},
      {"c2", "", "l2", "+1******0456", "ringing", "", "", 0, false, "needs_provider_readback", kEvNeeds, "row-2"},
  };
  // The summary is set by hand in the key order total, with_events, with_vapi_response,
  // provider_still_open, needs_provider_readback, so it is not checked against the items here.
  r.summary = {2, 1, 1, 0, 1};
  r.next_safe_action = kNext;
  EXPECT_EQ(json::compact(toJson(r)).value(),
            R"({"command":"calls stale-evidence","observability_readiness":"ready","observability_ready":true,)"
            R"("canonical_db_binding_confirmed":true,"live_calling_allowed":false,"call_create_enabled":false,)"
            R"("items":[{"call_id":"c1","provider_call_id":"p1","lead_id":"l1","phone_e164_masked":"+1******0123",)"
            R"("local_status":"queued","stored_provider_status":"ended","stored_ended_reason":"customer-ended-call",)"
            R"("event_count":2,"vapi_response_present":true,"evidence_state":"provider_terminal",)"
            R"("suggested_action":")" +
                std::string(kEvTerminal) +
                R"("},)"
                R"({"call_id":"c2","lead_id":"l2","phone_e164_masked":"+1******0456","local_status":"ringing",)"
                R"("event_count":0,"vapi_response_present":false,"evidence_state":"needs_provider_readback",)"
                R"("suggested_action":")" +
                std::string(kEvNeeds) +
                R"("}],)"
                R"("summary":{"total":2,"with_events":1,"with_vapi_response":1,"provider_still_open":0,)"
                R"("needs_provider_readback":1},"next_safe_action":")" +
                std::string(kNext) + R"("})");

  // All five values differ, so the human line must pick total, provider_still_open and
  // needs_provider_readback from their own slots; with_events and with_vapi_response do not appear
  // in it.
  r.summary = {5, 4, 3, 2, 1};
  EXPECT_EQ(humanOf(r, writeHumanCallsStaleEvidence),
            "readiness=ready ready=true total=5 provider_still_open=2 needs_provider_readback=1 next=" +
                std::string(kNext) + "\n");

  // A report that is not ready and has no rows still writes items as an empty array rather than
  // dropping the key.
  CallsStaleEvidenceReport empty;
  empty.header = header("calls stale-evidence", false);
  EXPECT_NE(json::compact(toJson(empty)).value().find(R"("items":[],)"), std::string::npos);
}

}  // namespace
}  // namespace tl::ops
