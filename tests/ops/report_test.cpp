/*
 * Tests report helpers: maskE164 on phone numbers including non-ASCII digits, the keys that
 * addHeader writes for each HeaderKeys kind followed by addNotes, reportJSON's trailing newline,
 * the timefmt RFC 3339 writers with fractions and offsets, and the textBytes count of a record's
 * string text.
 */
#include "ops/report.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace tl::ops {
namespace {

TEST(MaskE164, KeepsEndsAndStarsTheMiddle) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"+13105550123", "+1******0123"},
      {"  +13105550123 ", "+1******0123"},
      {" +123 ", "+123"},
      {"", ""},
      {"12345", "1**45"},
      {"123456", "123456"},
      {"1234567", "12*4567"},
      // Counted and cut by character, never by byte: the result stays valid UTF-8.
      {"+١٣١٠٥٥٥٠١٢٣", "+١******٠١٢٣"},
      {" ١٢٣٤٥ ", "١**٤٥"},
      {"١٢٣٤", "١٢٣٤"},
      {"+1 (é) 555-0123", "+1*********0123"},
  };
  // Outer spaces are trimmed first. "+13105550123" has 12 characters, so it keeps the first 2 and
  // last 4 and stars the 6 between. "12345" keeps 1 and 2. Spaces and punctuation inside the
  // number count as characters and get starred.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(maskE164(c.in), c.want);
  }
}

TEST(ReportHeader, KeysFollowTheRecordKindAndNotesComeLastOnlyWhenPresent) {
  ReportHeader h;
  h.command = "calls status";
  json::Ordered gate = json::Ordered::object();
  addHeader(gate, h, HeaderKeys::kGate);
  addNotes(gate, h.notes);
  EXPECT_EQ(json::compact(gate).value(),
            R"({"command":"calls status","observability_readiness":"blocked","observability_ready":false,)"
            R"("canonical_db_binding_confirmed":false,"live_calling_allowed":false,)"
            R"("live_calling_gate":"requires explicit human approval","call_create_enabled":false})");
  // setReady turns readiness to "ready"/true. kProspectNoGate adds prospect_calling_allowed and
  // drops the live_calling_gate key. With notes empty, addNotes wrote no key at all.
  h.setReady();
  h.notes = {"n1"};
  json::Ordered compact = json::Ordered::object();
  addHeader(compact, h, HeaderKeys::kProspectNoGate);
  // A key added between addHeader and addNotes lands before notes, so notes stay last only because
  // addNotes is called last.
  compact["own"] = 1;
  addNotes(compact, h.notes);
  EXPECT_EQ(json::compact(compact).value(),
            R"({"command":"calls status","observability_readiness":"ready","observability_ready":true,)"
            R"("canonical_db_binding_confirmed":false,"live_calling_allowed":false,"prospect_calling_allowed":false,)"
            R"("call_create_enabled":false,"own":1,"notes":["n1"]})");
  EXPECT_EQ(reportJSON(json::Ordered::object()), "{}\n");
}

TEST(Rfc3339, TrimsFractionsAndWritesOffsets) {
  using namespace std::chrono;
  // t is 2025-03-04 05:06:07.120000 UTC. rfc3339 trims the fraction's trailing zeros to .12, and
  // an offset of -7 h carries the date back to 03-03 22:06.
  const timefmt::Micros t = sys_days{2025y / March / 4} + 5h + 6min + 7s + 120000us;
  EXPECT_EQ(timefmt::rfc3339(t), "2025-03-04T05:06:07.12Z");
  EXPECT_EQ(timefmt::rfc3339Seconds(t), "2025-03-04T05:06:07Z");
  EXPECT_EQ(timefmt::rfc3339(t, -7 * 3600), "2025-03-03T22:06:07.12-07:00");
  // Adding 0.88 s gives exactly 05:06:08, so the fraction vanishes. +5:30 moves the time to
  // 10:36:08.
  EXPECT_EQ(timefmt::rfc3339(t + 880000us, 5 * 3600 + 1800), "2025-03-04T10:36:08+05:30");
  EXPECT_EQ(timefmt::rfc3339(timefmt::kZeroTime), "0001-01-01T00:00:00Z");
}

// The reply bound counts the text of a record's JSON: every string value, however deep, and
// nothing else (member names, numbers, booleans).
TEST(ReplyMeter, CountsEveryStringOfARecordsJson) {
  const json::Ordered record = json::Ordered::parse(
      R"({"lead_key":"abc","order":12,"ready":true,"issues":["de","f"],"brief":{"ask":"ghij","n":null}})");
  // The strings abc, de, f and ghij give 3+2+1+4 = 10. Member names, 12, true and null add
  // nothing.
  EXPECT_EQ(textBytes(record), 10u);
  EXPECT_EQ(textBytes(json::Ordered("")), 0u);
}

}  // namespace
}  // namespace tl::ops
