// calls stale-evidence against the private PostgreSQL server, with seeded rows.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "ops/calls/stale_evidence.h"

namespace tl::ops {
namespace {

using test::CallsDbTest;

TEST_F(CallsDbTest, StaleEvidenceClassifiesStoredResponsesAndEvents) {
  // At 20 minutes this row is inside the 30-minute staleness boundary, so it stays out of the
  // report, which is why five items are expected from six seeded rows.
  call("fresh", "queued", "20 minutes");
  call("terminal", "queued", "40 minutes", R"('{"id":"x","status":"queued","endedReason":"customer-ended-call"}')");
  // The stored provider status has padding and mixed case, yet it still classifies as open.
  call("open", "ringing", "50 minutes", R"('{"id":"p","status":" In_Progress "}')");
  call("partial", "queued", "60 minutes", R"('{"status":"in-progress"}')");  // the provider's own word
  // The local status "started" plays no part: with no stored response, the single event seeded
  // next is what makes this row partial_local_evidence.
  call("events-only", "started", "70 minutes");
  events("events-only", 1);
  call("nothing", "queued", "80 minutes");
  auto r = callsStaleEvidence(cli(), Context::background()).value();
  ASSERT_EQ(r.items.size(), 5u);
  // Items come newest first by updated_at, so the expected order follows the seeded ages from 40
  // up to 80 minutes.
  const std::vector<std::pair<std::string, std::string>> want = {{"terminal", "provider_terminal"},
                                                                 {"open", "provider_still_open"},
                                                                 {"partial", "provider_still_open"},
                                                                 {"events-only", "partial_local_evidence"},
                                                                 {"nothing", "needs_provider_readback"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.items[i].call_id, want[i].first);
    EXPECT_EQ(r.items[i].evidence_state, want[i].second) << want[i].first;
  }
  // with_vapi_response is 3 because only terminal, open and partial carry a stored response, while
  // with_events counts only the one row that has events; the summary has no key for terminal or
  // partial states.
  EXPECT_EQ(
      json::compact(toJson(r)["summary"]).value(),
      R"({"total":5,"with_events":1,"with_vapi_response":3,"provider_still_open":2,"needs_provider_readback":1})");
  EXPECT_EQ(r.items[0].stored_ended_reason, "customer-ended-call");
  StringWriter w;
  // The human form prints only the readiness, the total, the still-open and readback counts, and
  // the next action.
  writeHumanCallsStaleEvidence(w, r);
  EXPECT_EQ(w.text,
            "readiness=ready ready=true total=5 provider_still_open=2 needs_provider_readback=1 next=use provider "
            "readback for missing/still-open evidence, then document final local outcomes before new dialing\n");
}

}  // namespace
}  // namespace tl::ops
