// The call observability reports without a database: the classification rules, the value
// helpers, the provider fetch against a loopback fake, the cleanup preview, the JSON and
// human forms of hand-built report records. The report chains run against the real server
// in reports_db_test.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ops/calls/cleanup_plan.h"
#include "ops/calls/reconcile_plan.h"
#include "support/fake_http.h"

namespace tl::ops {
namespace {

// ---------------------------------------------------------------------------------------
// Fixed sentences of the reports.

constexpr const char* kWaitReadback = "wait for provider/event readback before classification";
// Expected for a stale row whose status is exactly "queued".
constexpr const char* kStaleQueued = "provider readback, then classify stale queued call before new dialing";
// Expected for a stale row whose status is exactly started, ringing or in_progress.
constexpr const char* kStaleOpen = "provider readback, then reconcile final outcome before new dialing";
// Expected for a stale row with any other status, including cased or padded forms of the active
// ones.
constexpr const char* kInspect = "inspect and classify before new dialing";

// provider_terminal: a non-empty ended reason, or a terminal stored provider status.
constexpr const char* kEvTerminal = "map provider terminal result to local final outcome";
// provider_still_open: the stored provider status is an open one.
constexpr const char* kEvOpen = "perform read-only provider readback before local classification";
// partial_local_evidence: neither a terminal nor an open status, but a stored response or at least
// one event.
constexpr const char* kEvPartial = "inspect stored events/provider response, then classify final outcome";
// needs_provider_readback: nothing at all to go on.
constexpr const char* kEvNeeds = "read provider call detail before any local outcome decision";

// provider_terminal_mismatch: the provider is terminal and a non-empty stored status differs from
// the provider's.
constexpr const char* kRbMismatch = "sync local and stored provider terminal outcome before any new dialing";
// Terminal without mismatch, with a transcript.
constexpr const char* kRbTerminalTranscript = "classify terminal provider outcome locally and keep no-dial gate closed";
// Terminal without mismatch, without a transcript.
constexpr const char* kRbTerminalNoTranscript =
    "classify terminal provider outcome locally and record transcript if available";
// Both open states, with events or without, share this action.
constexpr const char* kRbOpen = "provider is still open; keep no-dial gate closed and wait for terminal readback";
// The provider status is in neither set and a transcript exists.
constexpr const char* kRbTranscriptOnly = "classify stored transcript with final outcome before any new dialing";
// The provider status is in neither set and there is no transcript, including the all-empty case.
constexpr const char* kRbUnknown = "read provider dashboard or retry read-only readback before any new dialing";

// The reason each cleanup item carries in both its JSON and human forms.
constexpr const char* kReason =
    "stale active row has missing/mock/non-UUID provider_call_id, so provider readback cannot verify a real VAPI call";
// The next_safe_action of the hand-built cleanup reports.
constexpr const char* kCleanupNext =
    "review cleanup candidates and apply explicit local DB reconciliation only with human approval; no dialing";

// ---------------------------------------------------------------------------------------
// unresolvedSuggestedAction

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
    // Staleness is checked first: for each status tried, even one outside the known set, a fresh
    // row gets the wait sentence. Only stale rows are split by exact status.
    EXPECT_EQ(unresolvedSuggestedAction(c.status, c.stale), c.want);
  }
}

// ---------------------------------------------------------------------------------------
// staleEvidenceState

TEST(StaleEvidenceState, FirstMatchingRuleWinsAndLocalStatusIsIgnored) {
  struct Case {
    std::string name, storedStatus, endedReason;
    // Signed, so a negative count can be tried and shown not to count as events.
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
  // Each case runs against seven local statuses, including empty and junk, to show the local
  // status leaves the result unchanged.
  const std::string localStatuses[] = {"queued", "started", "ringing", "in_progress", "completed", "", "junk"};
  for (const auto& c : cases) {
    for (const auto& local : localStatuses) {
      SCOPED_TRACE(c.name + " / local=\"" + local + "\"");
      // Argument order is local status, stored provider status, ended reason, event count,
      // response present. The rules apply in order. First, an ended reason that is not empty makes
      // the row terminal; it is not trimmed, so spaces count. Next, the stored status, trimmed and
      // lower-cased with a hyphen read as an underscore, is checked against the terminal set, then
      // the open set. After that, a response or a positive event count gives partial evidence. For
      // example, "queued" with 7 events and a response stops at the open rule.
      const EvidenceState got = staleEvidenceState(local, c.storedStatus, c.endedReason, c.events, c.response);
      EXPECT_EQ(got.state, c.wantState);
      EXPECT_EQ(got.action, c.wantAction);
    }
  }
}

// ---------------------------------------------------------------------------------------
// providerReadbackState

TEST(ProviderReadbackState, EveryRowOfTheTable) {
  struct Case {
    std::string name, stored, provider, endedAt;
    bool transcript;
    int64_t events;
    std::string wantState, wantAction;
  } cases[] = {
      {"stored queued, provider ended", "queued", "ended", "", false, 0, "provider_terminal_mismatch", kRbMismatch},
      {"stored completed, provider ended", "completed", "ended", "", true, 0, "provider_terminal_mismatch",
       kRbMismatch},
      {"end time makes terminal, stored differs", "queued", "in_progress", "2025-03-04T05:06:07Z", false, 3,
       "provider_terminal_mismatch", kRbMismatch},
      {"no stored status, ended, transcript", "", "ended", "", true, 0, "provider_terminal", kRbTerminalTranscript},
      {"no stored status, ended, no transcript", "", "ended", "", false, 0, "provider_terminal",
       kRbTerminalNoTranscript},
      {"stored equals provider", "ended", "ended", "", false, 0, "provider_terminal", kRbTerminalNoTranscript},
      {"both compared trimmed and lower-cased", " Ended ", "ENDED", "", true, 0, "provider_terminal",
       kRbTerminalTranscript},
      {"canceled padded", "", " Canceled ", "", false, 0, "provider_terminal", kRbTerminalNoTranscript},
      {"failed", "", "failed", "", false, 0, "provider_terminal", kRbTerminalNoTranscript},
      {"completed", "", "completed", "", false, 0, "provider_terminal", kRbTerminalNoTranscript},
      {"cancelled", "", "cancelled", "", false, 0, "provider_terminal", kRbTerminalNoTranscript},
      {"end time alone makes terminal", "", "", "2025-03-04T05:06:07Z", false, 0, "provider_terminal",
       kRbTerminalNoTranscript},
      {"end time of spaces is empty", "", "in_progress", "   ", false, 0, "provider_still_open", kRbOpen},
      {"open differs from stored: no mismatch", "queued", "in_progress", "", false, 0, "provider_still_open", kRbOpen},
      {"open beats transcript", "", "ringing", "", true, 0, "provider_still_open", kRbOpen},
      {"queued negative events", "", "queued", "", false, -2, "provider_still_open", kRbOpen},
      {"started", "", "started", "", false, 0, "provider_still_open", kRbOpen},
      {"open with events", "", "in_progress", "", false, 3, "provider_still_open_with_events", kRbOpen},
      {"open with events padded", "", " Queued ", "", false, 1, "provider_still_open_with_events", kRbOpen},
      {"outside both sets with transcript", "", "voicemail", "", true, 0, "provider_transcript_only",
       kRbTranscriptOnly},
      {"hyphen is open like the underscore", "", "in-progress", "", true, 2, "provider_still_open_with_events",
       kRbOpen},
      {"hyphen is open, no events", "queued", " In-Progress ", "", false, 0, "provider_still_open", kRbOpen},
      {"stored hyphen matches the provider's underscore", "in-progress", "in_progress", "", false, 0,
       "provider_still_open", kRbOpen},
      {"outside both sets without transcript", "queued", "voicemail", "", false, 5, "provider_unknown", kRbUnknown},
      {"empty everything", "", "", "", false, 0, "provider_unknown", kRbUnknown},
  };
  // The local status and start time vary across these three pairs to show neither affects the
  // result.
  struct Ignored {
    std::string local, startedAt;
  } ignored[] = {{"queued", ""}, {"completed", "2025-03-04T05:00:00Z"}, {"", "1.7e+09"}};
  for (const auto& c : cases) {
    for (const auto& ig : ignored) {
      SCOPED_TRACE(c.name + " / local=\"" + ig.local + "\" started=\"" + ig.startedAt + "\"");
      const EvidenceState got =
          providerReadbackState(ig.local, c.stored, c.provider, ig.startedAt, c.endedAt, c.transcript, c.events);
      EXPECT_EQ(got.state, c.wantState);
      EXPECT_EQ(got.action, c.wantAction);
    }
  }
}

// ---------------------------------------------------------------------------------------
// looksLikeUUID, asString, valuePresent

TEST(LooksLikeUUID, ShapeOnlyAfterTrimming) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567-E89B-12D3-A456-42661417400F", true},
      {"  123e4567-e89b-12d3-a456-426614174000\t", true},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},  // no version or variant digit examined
      {"00000000-0000-0000-0000-000000000000", true},
      {"123e4567-e89b-12d3-a456-42661417400", false},    // 35 characters
      {"123e4567-e89b-12d3-a456-4266141740000", false},  // 37 characters
      {"123e4567e-89b-12d3-a456-426614174000", false},   // hyphen one place late
      {"123e4567-e89b-12d3-a456-42661417400g", false},   // non-hex letter
      {"123e4567-e89b-12d3-a456-42661417400-", false},   // hyphen where a digit belongs
      {"123e4567xe89bx12d3xa456x426614174000", false},
      {"123e4567e89b12d3a456426614174000abcd", false},  // 36 hex digits, no hyphens
      {"123e4567-e89b-12d3-a456 426614174000", false},
      {"mock-call-1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.in + "\"");
    // The check is on shape only. After trimming, the text must have 36 characters, with hyphens
    // at offsets 8, 13, 18 and 23 and hex digits of either case elsewhere. Version and variant
    // digits are not examined, so all-f and all-zero pass.
    EXPECT_EQ(looksLikeUUID(c.in), c.want);
  }
}

TEST(AsString, TextFormOfDecodedValues) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"("abc")", "abc"},
      {R"("  kept as is ")", "  kept as is "},
      {R"("")", ""},
      {"true", "true"},
      {"false", "false"},
      {"42", "42"},
      {"0", "0"},
      {"-7", "-7"},
      {"1.5", "1.5"},
      {"-2.25", "-2.25"},
      {"123456", "123456"},
      {"999999", "999999"},
      {"1000000", "1e+06"},
      {"1700000000", "1.7e+09"},
      {"123456.7", "123456.7"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"0.000015", "1.5e-05"},
      {"-0.00001", "-1e-05"},
      {"0.1", "0.1"},
      {"1e21", "1e+21"},
      {"null", ""},
      {"[]", ""},
      {R"(["a"])", ""},
      {"{}", ""},
      {R"({"a":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json::parse(c.json);
    ASSERT_TRUE(v.has_value());
    // Strings come back untouched, padding included, and booleans as true or false. Numbers are
    // plain from 1e-4 up to below 1e6 and use exponent form outside that range, keeping the needed
    // digits unrounded: 123456.7 stays whole, while 1700000000 becomes 1.7e+09. null, arrays and
    // objects give empty text.
    EXPECT_EQ(asString(*v), c.want);
  }
}

TEST(ValuePresent, NullBlankAndEmptyAreAbsent) {
  struct Case {
    std::string json;
    bool want;
  } cases[] = {
      {"null", false}, {"true", true},   {"false", true},         {"0", true},
      {"-1.5", true},  {R"("")", false}, {R"("  \t\n ")", false}, {R"(" x ")", true},
      {"[]", false},   {"[null]", true}, {"{}", false},           {R"({"a":null})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json::parse(c.json);
    ASSERT_TRUE(v.has_value());
    // Absent means null, an empty or whitespace-only string, or an empty array or object. false,
    // 0, [null] and {"a":null} are present because only the outer value is judged.
    EXPECT_EQ(valuePresent(*v), c.want);
  }
}

// ---------------------------------------------------------------------------------------
// fetchVAPICallDetail against a loopback fake provider

// One setting of a run's settings, for one test.
class SettingSlot {
 public:
  // Holds a reference to the settings map, so the map must outlive the slot; set and unset edit
  // the map the next fetch reads.
  SettingSlot(Settings::Map& values, const char* name) : values_(values), name_(name) {}
  void set(const std::string& v) { values_[name_] = v; }
  void unset() { values_.erase(name_); }

 private:
  Settings::Map& values_;
  std::string name_;
};

// The key sent by the fetch tests. Several checks require it to appear only in the Authorization
// header: not in the target, other headers or error text.
constexpr const char* kKey = "sk-test-9f3c2e71";

class VapiFetchTest : public ::testing::Test {
 protected:
  // The fake's next answer. Tests overwrite it before fetching, and the handler reads it when the
  // request arrives.
  struct Reply {
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
  };
  Reply reply;
  test::FakeServer server{[this](const test::SeenRequest&, httplib::Response& res) {
    res.status = reply.status;
    // An empty body sends no content at all, so the empty-body case gets neither body nor content
    // type.
    if (!reply.body.empty()) res.set_content(reply.body, reply.contentType);
  }};
  // A copy of the process settings; the slots below edit this copy, not the process settings.
  Settings::Map values = Settings::process()->all();
  // Declared after values, so the map is constructed before the slots bind to it.
  SettingSlot key{values, "VAPI_API_KEY"};
  SettingSlot base{values, "VAPI_BASE_URL"};

  void SetUp() override {
    // Surrounding spaces let the tests see the key trimmed before use, since the header carries it
    // without them.
    key.set(std::string("  ") + kKey + " ");
    base.set(server.url());
  }

  Result<vapiCallDetail> fetch(const std::string& id) {
    // A fresh Settings is built from the map on each fetch, so slot changes made inside a test
    // take effect.
    return fetchVAPICallDetail(Context::background(), Settings(values), id);
  }
};

TEST_F(VapiFetchTest, SendsOneBearerGetToTheEscapedTrimmedId) {
  // The base has extra trailing slashes, yet the target still starts with a single /call/, so they
  // are dropped.
  base.set(server.url() + "//");
  reply.body = R"({"id":" prov-1 ","status":" In_Progress ","startedAt":"2025-03-04T05:06:07Z",)"
               R"("assistantId":" asst-1 ","phoneNumberId":"pn-1","transcript":"hello"})";
  // The id is trimmed, then percent-escaped: the space becomes %20 and the slash %2F, keeping it
  // one path segment.
  auto d = fetch("  call one/2 ");
  ASSERT_TRUE(d.has_value()) << d.error().text;

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/call/call%20one%2F2");
  EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_TRUE(seen[0].body.empty());
  // The key must appear nowhere but the Authorization header.
  EXPECT_EQ(seen[0].target.find(kKey), std::string::npos);
  for (const auto& [name, value] : seen[0].headers) {
    if (name == "Authorization") continue;
    EXPECT_EQ(value.find(kKey), std::string::npos) << "key leaked in header " << name;
  }

  EXPECT_EQ(d->id, "prov-1");
  // The status is trimmed and lower-cased, so " In_Progress " becomes in_progress; id and
  // assistant id are trimmed too.
  EXPECT_EQ(d->status, "in_progress");
  EXPECT_EQ(d->started_at, "2025-03-04T05:06:07Z");
  // No endedAt member gives an empty end time.
  EXPECT_EQ(d->ended_at, "");
  EXPECT_EQ(d->assistant_id, "asst-1");
  EXPECT_EQ(d->phone_number_id, "pn-1");
  EXPECT_TRUE(d->transcript_present);
}

TEST_F(VapiFetchTest, MissingOrBlankKeyFailsWithoutARequest) {
  // With the key absent, the fetch fails before any request goes out.
  key.unset();
  auto d = fetch("123e4567-e89b-12d3-a456-426614174000");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text, "VAPI_API_KEY is required");

  key.set("   ");
  // fetchProviderCallDetail() returns the fetch function itself; called through it, a blank key
  // fails the same way.
  auto viaSlot =
      fetchProviderCallDetail()(Context::background(), Settings(values), "123e4567-e89b-12d3-a456-426614174000");
  ASSERT_FALSE(viaSlot.has_value());
  EXPECT_EQ(viaSlot.error().text, "VAPI_API_KEY is required");
  // Neither failure reached the fake.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(VapiFetchTest, KeyWithALineBreakIsNeverSent) {
  // Each key holds a CR or LF, so the header is refused. The error names the header rather than
  // quoting its value, so the key is not echoed.
  for (const std::string k : {"sk\r\nX-Injected: 1", "sk\nX", "sk\rX"}) {
    SCOPED_TRACE(::testing::PrintToString(k));
    key.set(k);
    auto d = fetch("123e4567-e89b-12d3-a456-426614174000");
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().text, "invalid value for header \"Authorization\": it holds a CR, LF or NUL byte");
  }
  EXPECT_TRUE(server.requests().empty());
}

// Outside 2xx the error is the trimmed body when it is not blank, else the status code and reason
// phrase. A 302 counts as a failure too.
TEST_F(VapiFetchTest, StatusOutside2xxFailsWithBodyOrStatusLine) {
  struct Case {
    int status;
    std::string body, contentType, want;
  } cases[] = {
      {404, "", "", "provider readback request failed: 404 Not Found"},
      {404, " \n ", "text/plain", "provider readback request failed: 404 Not Found"},
      {400, "  {\"message\":\"Bad id\"}\n", "application/json",
       "provider readback request failed: {\"message\":\"Bad id\"}"},
      {500, "upstream down", "text/plain", "provider readback request failed: upstream down"},
      {302, "", "", "provider readback request failed: 302 Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " \"" + c.body + "\"");
    // Aggregate assignment replaces all three reply fields on each pass.
    reply = {c.status, c.body, c.contentType};
    auto d = fetch("123e4567-e89b-12d3-a456-426614174000");
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().text, c.want);
    // The key does not appear in any of these error texts.
    EXPECT_EQ(d.error().text.find(kKey), std::string::npos);
  }
}

// Each of these 200 answers succeeds. A body that is not a JSON object leaves the defaults: the
// trimmed requested id and status started. Without a status, an end time that is not blank gives
// ended. Numbers and booleans take their asString text, and null or object members read as empty.
TEST_F(VapiFetchTest, SuccessfulAnswersFillDefaultsAndTextForms) {
  struct Case {
    std::string name, body;
    vapiCallDetail want;
  } cases[] = {
      {"body not JSON", "<html>ok</html>", {"wanted-id", "started", "", "", "", "", false}},
      {"body a JSON array", R"([{"status":"ended"}])", {"wanted-id", "started", "", "", "", "", false}},
      {"empty body", "", {"wanted-id", "started", "", "", "", "", false}},
      {"no status but an end time",
       R"({"endedAt":"2025-03-04T06:00:00Z"})",
       {"wanted-id", "ended", "", "2025-03-04T06:00:00Z", "", "", false}},
      {"blank status and blank end time",
       R"({"status":"  ","endedAt":"  "})",
       {"wanted-id", "started", "", "", "", "", false}},
      {"numbers and booleans in text form",
       R"({"id":42,"status":"ended","startedAt":1700000000,)"
       R"("endedAt":123456,"assistantId":true,"phoneNumberId":0.00001})",
       {"42", "ended", "1.7e+09", "123456", "true", "1e-05", false}},
      {"null and object members read as empty",
       R"({"id":null,"status":{"a":1},"startedAt":[1]})",
       {"wanted-id", "started", "", "", "", "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply = {200, c.body, "application/json"};
    // The requested id is trimmed and stands as the id whenever the body offers none.
    auto d = fetch(" wanted-id ");
    ASSERT_TRUE(d.has_value()) << d.error().text;
    EXPECT_EQ(d->id, c.want.id);
    EXPECT_EQ(d->status, c.want.status);
    EXPECT_EQ(d->started_at, c.want.started_at);
    EXPECT_EQ(d->ended_at, c.want.ended_at);
    EXPECT_EQ(d->assistant_id, c.want.assistant_id);
    EXPECT_EQ(d->phone_number_id, c.want.phone_number_id);
    EXPECT_EQ(d->transcript_present, c.want.transcript_present);
  }
}

// A transcript is present when any of transcript, messages or transcriptText is present in the
// valuePresent sense. So false counts, while an empty array, an empty object and blank text do
// not.
TEST_F(VapiFetchTest, TranscriptFromTranscriptMessagesOrTranscriptText) {
  struct Case {
    std::string body;
    bool want;
  } cases[] = {
      {R"({})", false},
      {R"({"transcript":"   ","messages":[]})", false},
      {R"({"transcript":null,"messages":{},"transcriptText":""})", false},
      {R"({"transcript":"Hi, this is Ada."})", true},
      {R"({"messages":[{"role":"assistant","message":"hello"}]})", true},
      {R"({"transcript":"  ","messages":[],"transcriptText":"fallback"})", true},
      {R"({"transcript":false})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    reply = {200, c.body, "application/json"};
    auto d = fetch("123e4567-e89b-12d3-a456-426614174000");
    ASSERT_TRUE(d.has_value()) << d.error().text;
    EXPECT_EQ(d->transcript_present, c.want);
  }
}

TEST_F(VapiFetchTest, ClosedPortIsATransportErrorWithoutTheKey) {
  // The base points at the port test::closedPort returns, where the fake is not listening.
  base.set("http://127.0.0.1:" + std::to_string(test::closedPort()));
  auto d = fetch("123e4567-e89b-12d3-a456-426614174000");
  ASSERT_FALSE(d.has_value());
  EXPECT_FALSE(d.error().text.empty());
  // rfind at position 0 tests for a prefix, showing the transport error does not use the
  // status-failure wording.
  EXPECT_EQ(d.error().text.rfind("provider readback request failed", 0), std::string::npos) << d.error().text;
  EXPECT_EQ(d.error().text.find(kKey), std::string::npos) << d.error().text;
  // The fake saw no request.
  EXPECT_TRUE(server.requests().empty());
}

// ---------------------------------------------------------------------------------------
// reconcileBucket, appendUnique

unresolvedCall rowOf(std::string lead, std::string campaign, std::string status = "queued") {
  // Only lead, campaign and status vary; the call id is fixed.
  unresolvedCall c;
  c.call_id = "call-1";
  c.lead_id = std::move(lead);
  c.campaign = std::move(campaign);
  c.status = std::move(status);
  return c;
}

TEST(ReconcileBucket, RulesInOrderOnTrimmedLowerCasedLeadAndCampaign) {
  constexpr const char* kProof = "read provider status and mark final internal proof outcome before another proof";
  constexpr const char* kVelora = "read provider status, document as historical test artifact, and do not redial";
  constexpr const char* kUsa = "read provider status and reconcile stale USA launch attempts before new batch";
  constexpr const char* kPilot = "read provider status and reconcile stale pilot/internal artifact";
  constexpr const char* kOther = "read provider status and classify before new dialing";
  struct Case {
    std::string lead, campaign, wantName, wantAction;
  } cases[] = {
      {"lead-1", "PROOF", "internal_proof", kProof},
      {"lead-1", "  Internal-Proof-Run ", "internal_proof", kProof},
      {"lead-proof-7", "usa-launch-1", "internal_proof", kProof},
      {"velora-01", "proof", "internal_proof", kProof},
      {"velora-01", "usa-launch", "external_customer_test_artifact", kVelora},
      {"  VELORA ", "", "external_customer_test_artifact", kVelora},
      {"velora-2", "us_outbound_pilot", "external_customer_test_artifact", kVelora},
      {"lead-1", "velora", "unclassified_stale", kOther},
      {"lead-1", "usa-launch", "usa_launch_stale", kUsa},
      {"lead-1", " 2025-USA-Launch-b ", "usa_launch_stale", kUsa},
      {"lead-check-3", "usa-launch", "usa_launch_stale", kUsa},
      {"lead-1", "usa_launch", "unclassified_stale", kOther},
      {"lead-1", "us_outbound_pilot", "internal_pilot_artifact", kPilot},
      {"Lead-Check-9", "", "internal_pilot_artifact", kPilot},
      {"$lead_id", "", "internal_pilot_artifact", kPilot},
      {"{{$LEAD_ID}}", "spring", "internal_pilot_artifact", kPilot},
      {"lead_id", "", "unclassified_stale", kOther},
      {"", "", "unclassified_stale", kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("lead=\"" + c.lead + "\" campaign=\"" + c.campaign + "\"");
    // The rules apply in order on trimmed, lower-cased text. First, "proof" in the campaign or the
    // lead. Next, "velora" in the lead; a velora campaign does not count. Then "usa-launch" in the
    // campaign; the underscore form does not match. Then a pilot campaign such as
    // us_outbound_pilot, or "lead-check" or "$lead_id" in the lead. Anything else is
    // unclassified_stale. For example, lead-check-3 with usa-launch stops at the USA rule.
    const Bucket b = reconcileBucket(rowOf(c.lead, c.campaign));
    EXPECT_EQ(b.name, c.wantName);
    EXPECT_EQ(b.action, c.wantAction);
  }

  // Only the lead id and the campaign are consulted.
  unresolvedCall decoy = rowOf("lead-1", "spring");
  // Bucket words are placed in every field except lead and campaign, and none of them may change
  // the bucket.
  decoy.call_id = "proof-velora";
  decoy.provider_call_id = "usa-launch";
  decoy.status = "proof";
  decoy.phone_e164_masked = "lead-check";
  decoy.suggested_action = "$lead_id";
  EXPECT_EQ(reconcileBucket(decoy).name, "unclassified_stale");
}

TEST(AppendUnique, TrimsAndSkipsEmptyAndExactDuplicates) {
  using List = std::vector<std::string>;
  struct Case {
    List list;
    std::string text;
    List want;
  } cases[] = {
      {{}, " queued ", {"queued"}},
      {{"queued"}, "queued\t", {"queued"}},
      {{"queued"}, "Queued", {"queued", "Queued"}},
      {{"ringing"}, "queued", {"ringing", "queued"}},  // appended, not sorted
      {{"queued"}, "   ", {"queued"}},
      {{"queued"}, "", {"queued"}},
      {{" queued"}, "queued", {" queued", "queued"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    // The text is trimmed, then skipped when empty or already present exactly. Existing entries
    // are compared as they are, so " queued" and "queued" both stay, and so do case variants.
    EXPECT_EQ(appendUnique(c.list, c.text), c.want);
  }
}

// ---------------------------------------------------------------------------------------
// cleanupSetID, sqlQuote, buildCleanupSQLPreview

TEST(CleanupSetID, DigestOfTrimmedSortedIds) {
  // "cleanup-" plus 12 hex characters of a SHA-256 digest, which for one id is taken over that id.
  EXPECT_EQ(cleanupSetID({"abc"}), "cleanup-ba7816bf8f01");
  // Padding is trimmed before the digest.
  EXPECT_EQ(cleanupSetID({"  abc\t"}), "cleanup-ba7816bf8f01");
  // Sorting before the digest makes this pair and the next name one set.
  EXPECT_EQ(cleanupSetID({"call-b", "call-a"}), "cleanup-96621b9ef803");
  EXPECT_EQ(cleanupSetID({"call-a", "call-b"}), "cleanup-96621b9ef803");
  // Blank and empty entries drop out, leaving the same two ids.
  EXPECT_EQ(cleanupSetID({" ", "call-b ", "", " call-a"}), "cleanup-96621b9ef803");
  // Duplicates are kept, so they change the digest.
  EXPECT_NE(cleanupSetID({"abc", "abc"}), "cleanup-ba7816bf8f01");
  // No ids give an empty identifier, not a digest.
  EXPECT_EQ(cleanupSetID({}), "");
  EXPECT_EQ(cleanupSetID({"", "   ", "\t\n"}), "");
  // A digest that cannot be computed is a failure, never an empty identifier.
  const auto noDigest = [](std::string_view) -> Result<std::string> { return fail("SHA-256 unavailable"); };
  // A failing digest function supplies the error text as is.
  EXPECT_EQ(cleanupSetID({"abc"}, noDigest).error().text, "SHA-256 unavailable");
  // The preview builder stops on the same failure.
  EXPECT_EQ(buildCleanupSQLPreview({cleanupPlanItem{"abc", "", "", "", "queued", "", "row-1"}}, noDigest).error().text,
            "SHA-256 unavailable");
}

// Only single quotes are doubled; backslash and double quote pass through.
TEST(SqlQuote, SingleQuotesDoubledInsideQuotes) {
  EXPECT_EQ(sqlQuote("abc"), "'abc'");
  EXPECT_EQ(sqlQuote(""), "''");
  EXPECT_EQ(sqlQuote("o'brien"), "'o''brien'");
  EXPECT_EQ(sqlQuote("''"), "''''''");
  EXPECT_EQ(sqlQuote("a\\b\"c"), "'a\\b\"c'");
}

// A candidate row; its primary key is made from the call id unless given.
cleanupPlanItem candidate(std::string callId, std::string rowId = "") {
  // Without a given row id, the row key becomes "row-" plus the call id.
  if (rowId.empty()) rowId = "row-" + callId;
  return {std::move(callId), "", "lead-1", "+1******0123", "queued", "readback_unavailable", std::move(rowId)};
}

// Index 12, the jsonb_build_object line, is the only line that varies, carrying the quoted
// identifier.
std::vector<std::string> tailLines(const std::string& quotedSetId) {
  return {
      "), updated AS (",
      "  UPDATE sales_calls s",
      "  SET status = 'cancelled', updated_at = NOW()",
      "  FROM cleanup_candidates c",
      "  WHERE s.id = c.id::uuid AND s.call_id = c.call_id",
      "    AND s.status IN ('queued', 'started', 'ringing', 'in_progress')",
      "  RETURNING s.id, s.call_id, s.lead_id, s.phone_e164",
      ")",
      "INSERT INTO sales_call_events (sales_call_id, call_id, lead_id, phone_e164, outcome, notes, next_step, "
      "raw_payload)",
      "SELECT id, call_id, lead_id, phone_e164, 'local_artifact_no_provider_uuid',",
      "       'Local cleanup of stale active artifact without VAPI UUID; provider readback unavailable.',",
      "       'Do not redial; use fresh explicit approval for any future proof or batch.',",
      "       jsonb_build_object('source', 'tradeloom calls cleanup-plan', 'cleanup_set_id', " + quotedSetId +
          ", 'requires_human_approval', true)",
      "FROM updated",
      "WHERE NOT EXISTS (",
      "  SELECT 1 FROM sales_call_events e",
      "  WHERE e.sales_call_id = updated.id",
      "    AND e.outcome = 'local_artifact_no_provider_uuid'",
      ");",
      "ROLLBACK;",
  };
}

// The comment lines, BEGIN, and the start of the VALUES list.
std::vector<std::string> headLines() {
  return {
      "-- PREVIEW ONLY: this transaction ends with ROLLBACK.",
      "-- Replace ROLLBACK with COMMIT only after explicit approval for this exact cleanup set.",
      "BEGIN;",
      "WITH cleanup_candidates(id, call_id) AS (VALUES",
  };
}

TEST(BuildCleanupSQLPreview, TwoCandidatesGolden) {
  std::vector<std::string> lines = headLines();
  lines.push_back("  ('row-call-a', 'call-a'),");
  lines.push_back("  ('row-call-b', 'call-b')");
  for (auto& l : tailLines("'cleanup-96621b9ef803'")) lines.push_back(l);
  // 4 head + 2 rows + 20 tail = 26.
  ASSERT_EQ(lines.size(), 4u + 2u + 20u);

  const std::vector<std::vector<cleanupPlanItem>> inputs = {
      {candidate("call-b"), candidate("call-a")},
      {candidate("call-a"), candidate("call-b")},
  };
  // Both orders must match one golden list, since rows are sorted by call id.
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    const cleanupSQLPreview p = buildCleanupSQLPreview(inputs[i]).value();
    // The count 2 and the identifier appear in the approval sentence.
    EXPECT_EQ(p.approval_text,
              "Approve local DB cleanup set cleanup_set_id=cleanup-96621b9ef803 of 2 stale call artifacts only: "
              "set sales_calls.status=cancelled and insert sales_call_events "
              "outcome=local_artifact_no_provider_uuid. No live calls, no provider API calls, no retries.");
    EXPECT_EQ(p.candidate_count, 2);
    EXPECT_EQ(p.cleanup_set_id, "cleanup-96621b9ef803");
    // Only the second instruction names the set identifier.
    EXPECT_EQ(p.instructions, (std::vector<std::string>{
                                  "Review call_id list against tradeloom calls cleanup-plan output.",
                                  "Confirm cleanup_set_id=cleanup-96621b9ef803 matches the approval text before "
                                  "replacing ROLLBACK.",
                                  "Run only against the canonical Tradeloom DB after explicit approval.",
                                  "The preview ends with ROLLBACK; replace with COMMIT only after approval.",
                              }));
    EXPECT_EQ(p.transaction_lines, lines);
  }
}

// Every candidate row is a value row of its own, with its call id as stored: the set identifier
// is still made of the trimmed, non-blank ids, but the count and the rows cover them all.
TEST(BuildCleanupSQLPreview, EveryRowListedWithItsIdAsStored) {
  const cleanupSQLPreview quoted = buildCleanupSQLPreview({candidate("o'neil-1", "r'1")}).value();
  ASSERT_EQ(quoted.transaction_lines.size(), 4u + 1u + 20u);
  // Quotes in both values are doubled.
  EXPECT_EQ(quoted.transaction_lines[4], "  ('r''1', 'o''neil-1')");
  EXPECT_EQ(quoted.candidate_count, 1);

  const cleanupSQLPreview single = buildCleanupSQLPreview({candidate("abc")}).value();
  EXPECT_EQ(single.cleanup_set_id, "cleanup-ba7816bf8f01");
  ASSERT_EQ(single.transaction_lines.size(), 25u);
  EXPECT_EQ(single.transaction_lines[4], "  ('row-abc', 'abc')");
  // 4 head lines + 1 row + tail index 12 = 17.
  EXPECT_EQ(single.transaction_lines[17], tailLines("'cleanup-ba7816bf8f01'")[12]);

  // Two rows of one call id, in row id order whatever order they came in.
  const cleanupSQLPreview dup = buildCleanupSQLPreview({candidate("dup", "r2"), candidate("dup", "r1")}).value();
  // Two rows of one call id are counted separately.
  EXPECT_EQ(dup.candidate_count, 2);
  ASSERT_EQ(dup.transaction_lines.size(), 4u + 2u + 20u);
  // Rows sharing a call id are ordered by row id.
  EXPECT_EQ(dup.transaction_lines[4], "  ('r1', 'dup'),");
  EXPECT_EQ(dup.transaction_lines[5], "  ('r2', 'dup')");
  EXPECT_NE(dup.approval_text.find(" of 2 stale call artifacts only"), std::string::npos) << dup.approval_text;

  // Padded and blank ids: ordered by the trimmed id, written as stored, all counted; the set
  // identifier is that of call-a and call-b.
  const cleanupSQLPreview padded =
      buildCleanupSQLPreview({candidate("  call-b ", "r1"), candidate("   ", "r2"), candidate("call-a\t", "r3")})
          .value();
  // The blank id is ignored and the padding trimmed, giving the call-a/call-b identifier, while
  // all three rows are counted.
  EXPECT_EQ(padded.cleanup_set_id, "cleanup-96621b9ef803");
  EXPECT_EQ(padded.candidate_count, 3);
  EXPECT_NE(padded.approval_text.find("cleanup_set_id=cleanup-96621b9ef803 of 3 stale call artifacts only"),
            std::string::npos)
      << padded.approval_text;
  ASSERT_EQ(padded.transaction_lines.size(), 4u + 3u + 20u);
  // The blank id trims to empty and sorts first, written with its spaces.
  EXPECT_EQ(padded.transaction_lines[4], "  ('r2', '   '),");
  EXPECT_EQ(padded.transaction_lines[5], "  ('r3', 'call-a\t'),");
  EXPECT_EQ(padded.transaction_lines[6], "  ('r1', '  call-b ')");
}

// ---------------------------------------------------------------------------------------
// JSON and human forms of hand-built reports

ReportHeader header(std::string command, bool ready, std::vector<std::string> notes = {}) {
  // Ready marks the header ready and confirms the binding; not ready leaves readiness blocked, as
  // the reconcile-plan JSON shows.
  ReportHeader h;
  h.command = std::move(command);
  if (ready) h.setReady();
  h.canonical_db_binding_confirmed = ready;
  h.notes = std::move(notes);
  return h;
}

// Runs a human writer into a string buffer and returns its text.
template <class R>
std::string humanOf(const R& report, void (*writer)(Writer&, const R&)) {
  StringWriter w;
  writer(w, report);
  return w.text;
}

TEST(CleanupPlanForms, WithoutCandidates) {
  CallsCleanupPlanReport r;
  r.header = header("calls cleanup-plan", true);
  r.summary.total_readback_items = 2;
  r.summary.manual_review = 2;
  r.next_safe_action = kCleanupNext;
  // Unset items serialize as null, and the empty identifier, status counts, preview and notes are
  // left out.
  EXPECT_EQ(json::compact(toJson(r)).value(),
            R"({"command":"calls cleanup-plan","observability_readiness":"ready","observability_ready":true,)"
            R"("canonical_db_binding_confirmed":true,"live_calling_allowed":false,"call_create_enabled":false,)"
            R"("items":null,"summary":{"total_readback_items":2,"cleanup_candidates":0,"manual_review":2},)"
            R"("next_safe_action":")" +
                std::string(kCleanupNext) + R"("})");
  // The empty identifier and approval still print, as an empty value and "".
  EXPECT_EQ(humanOf(r, writeHumanCallsCleanupPlan),
            "readiness=ready ready=true candidates=0 manual_review=2 cleanup_set_id= approval=\"\" next=" +
                std::string(kCleanupNext) + "\n");
}

TEST(CleanupPlanForms, WithCandidatesAndPreview) {
  CallsCleanupPlanReport r;
  r.header = header("calls cleanup-plan", true, {"first note"});
  r.items = std::vector<cleanupPlanItem>{
      {"call-q1", "mock-1", "lead-1", "+1******0123", "queued", "readback_unavailable", "row-1"},
      {"call-r1", "", "lead-2", "+4******9876", "ringing", "readback_unavailable", "row-2"},
      {"call-q2", "", "lead-3", "12*4567", "queued", "readback_unavailable", "row-3"},
  };
  r.summary.total_readback_items = 4;
  r.summary.cleanup_candidates = 3;
  r.summary.manual_review = 1;
  r.summary.cleanup_set_id = "cleanup-0123456789ab";
  // Given ringing first but printed in key order.
  r.summary.candidate_status_counts = {{"ringing", 1}, {"queued", 2}};
  cleanupSQLPreview p;
  p.approval_text = "Approve set \"x\"\tnow";
  p.candidate_count = 3;
  p.cleanup_set_id = "cleanup-0123456789ab";
  p.instructions = {"first", "say \"yes\""};
  // Padding around the last ROLLBACK still gives preview_ends_with_rollback=true.
  p.transaction_lines = {"BEGIN;", "  ROLLBACK;  "};
  r.sql_preview = p;
  r.next_safe_action = kCleanupNext;

  // The row key is not written, and provider_call_id appears only when non-empty.
  const std::string item1 =
      R"({"call_id":"call-q1","provider_call_id":"mock-1","lead_id":"lead-1","phone_e164_masked":"+1******0123",)"
      R"("local_status":"queued","evidence_state":"readback_unavailable","proposed_status":"cancelled",)"
      R"("proposed_outcome":"local_artifact_no_provider_uuid","reason":")" +
      std::string(kReason) + R"(","requires_approval":true})";
  const std::string item2 =
      R"({"call_id":"call-r1","lead_id":"lead-2","phone_e164_masked":"+4******9876",)"
      R"("local_status":"ringing","evidence_state":"readback_unavailable","proposed_status":"cancelled",)"
      R"("proposed_outcome":"local_artifact_no_provider_uuid","reason":")" +
      std::string(kReason) + R"(","requires_approval":true})";
  const std::string item3 =
      R"({"call_id":"call-q2","lead_id":"lead-3","phone_e164_masked":"12*4567",)"
      R"("local_status":"queued","evidence_state":"readback_unavailable","proposed_status":"cancelled",)"
      R"("proposed_outcome":"local_artifact_no_provider_uuid","reason":")" +
      std::string(kReason) + R"(","requires_approval":true})";
  EXPECT_EQ(json::compact(toJson(r)).value(),
            R"({"command":"calls cleanup-plan","observability_readiness":"ready","observability_ready":true,)"
            R"("canonical_db_binding_confirmed":true,"live_calling_allowed":false,"call_create_enabled":false,)"
            R"("items":[)" +
                item1 + "," + item2 + "," + item3 +
                "],"
                R"("summary":{"total_readback_items":4,"cleanup_candidates":3,"manual_review":1,)"
                R"("cleanup_set_id":"cleanup-0123456789ab","candidate_status_counts":{"queued":2,"ringing":1}},)"
                R"("sql_preview":{"approval_text":"Approve set \"x\"\tnow","candidate_count":3,)"
                R"("cleanup_set_id":"cleanup-0123456789ab","instructions":["first","say \"yes\""],)"
                R"("transaction_lines":["BEGIN;","  ROLLBACK;  "]},)"
                R"("next_safe_action":")" +
                std::string(kCleanupNext) + R"(","notes":["first note"]})");

  const std::string candidateTail =
      " evidence=readback_unavailable proposed_status=cancelled "
      "proposed_outcome=local_artifact_no_provider_uuid requires_approval=true reason=\"" +
      std::string(kReason) + "\"\n";
  // Header line, status counts, numbered instructions, preview line count and flag, then candidate
  // lines with the provider id always quoted.
  EXPECT_EQ(humanOf(r, writeHumanCallsCleanupPlan),
            "readiness=ready ready=true candidates=3 manual_review=1 cleanup_set_id=cleanup-0123456789ab "
            "approval=\"Approve set \\\"x\\\"\\tnow\" next=" +
                std::string(kCleanupNext) +
                "\n"
                "status_count_queued=2\n"
                "status_count_ringing=1\n"
                "instruction_1=\"first\"\n"
                "instruction_2=\"say \\\"yes\\\"\"\n"
                "sql_preview_lines=2 preview_ends_with_rollback=true\n"
                "cleanup_candidate=call-q1 provider_call_id=\"mock-1\" lead_id=lead-1 phone=+1******0123 "
                "local_status=queued" +
                candidateTail +
                "cleanup_candidate=call-r1 provider_call_id=\"\" lead_id=lead-2 phone=+4******9876 "
                "local_status=ringing" +
                candidateTail +
                "cleanup_candidate=call-q2 provider_call_id=\"\" lead_id=lead-3 phone=12*4567 "
                "local_status=queued" +
                candidateTail);

  // The rollback flag reads the last line only, and is false without lines.
  r.sql_preview->transaction_lines = {"ROLLBACK;", "COMMIT;"};
  // Only the last line decides the flag, so COMMIT after ROLLBACK gives false.
  EXPECT_NE(humanOf(r, writeHumanCallsCleanupPlan).find("\nsql_preview_lines=2 preview_ends_with_rollback=false\n"),
            std::string::npos);
  r.sql_preview->transaction_lines.clear();
  EXPECT_NE(humanOf(r, writeHumanCallsCleanupPlan).find("\nsql_preview_lines=0 preview_ends_with_rollback=false\n"),
            std::string::npos);
}

// Without its digest there is no set to name: the candidates are listed, but no identifier,
// approval sentence or SQL preview goes out.
TEST(CleanupPlanFromReadback, ADigestFailureLeavesNoPreviewAndNoEmptyId) {
  CallsProviderReadbackReport readback;
  readback.header = header("calls provider-readback", true);
  providerReadbackItem it;
  it.call_id = "call-1";
  it.lead_id = "lead-1";
  it.phone_e164_masked = "+1******0123";
  it.local_status = "queued";
  it.evidence_state = "readback_unavailable";
  readback.items = {it};

  // A digest function that fails on every call.
  const CallsCleanupPlanReport failed = cleanupPlanFromReadback(
      readback, [](std::string_view) -> Result<std::string> { return fail("SHA-256 unavailable: no libcrypto"); });
  EXPECT_FALSE(failed.sql_preview.has_value());
  // No identifier, no preview, but the candidate is kept and counted.
  EXPECT_EQ(failed.summary.cleanup_set_id, "");
  EXPECT_EQ(failed.summary.cleanup_candidates, 1);
  ASSERT_TRUE(failed.items.has_value());
  EXPECT_EQ(failed.items->size(), 1u);
  EXPECT_EQ(failed.header.notes,
            std::vector<std::string>{"cleanup set id could not be computed (SHA-256 unavailable: no libcrypto); no "
                                     "cleanup set or SQL preview can be built until it can"});
  EXPECT_TRUE(
      humanOf(failed, writeHumanCallsCleanupPlan)
          .starts_with("readiness=ready ready=true candidates=1 manual_review=0 cleanup_set_id= approval=\"\" "))
      << humanOf(failed, writeHumanCallsCleanupPlan);

  const CallsCleanupPlanReport ok = cleanupPlanFromReadback(readback);
  ASSERT_TRUE(ok.sql_preview.has_value());
  // One id: "cleanup-" plus the first 12 hex characters of its SHA-256.
  EXPECT_EQ(ok.summary.cleanup_set_id, "cleanup-" + sha256Hex("call-1").value().substr(0, 12));
  EXPECT_EQ(ok.sql_preview->cleanup_set_id, ok.summary.cleanup_set_id);
  EXPECT_TRUE(ok.header.notes.empty());
}

TEST(ReconcilePlanForms, GroupsNullWhenUnsetAndKeysInOrder) {
  constexpr const char* kNext = "provider readback and final-outcome classification for stale groups; no new dialing";
  CallsReconcilePlanReport r;
  r.header = header("calls reconcile-plan", false, {"DATABASE_NAME must be set"});
  r.next_safe_action = "restore call observability before reconciliation";
  // Not ready yields readiness blocked, unset groups serialize as null, and notes come last.
  EXPECT_EQ(json::compact(toJson(r)).value(),
            R"({"command":"calls reconcile-plan","observability_readiness":"blocked","observability_ready":false,)"
            R"("canonical_db_binding_confirmed":false,"live_calling_allowed":false,"call_create_enabled":false,)"
            R"("groups":null,"summary":{"total_unresolved":0,"stale":0,"groups":0},)"
            R"("next_safe_action":"restore call observability before reconciliation",)"
            R"("notes":["DATABASE_NAME must be set"]})");

  r.header = header("calls reconcile-plan", true);
  r.groups = std::vector<callReconcileGroup>{
      {"internal_proof", 3, {"queued", "ringing"}, {"proof-a"}, "act 1"},
      {"unclassified_stale", 1, {"started"}, {}, "act 2"},
  };
  // Order: total_unresolved, stale, groups.
  r.summary = {40, 30, 2};
  r.next_safe_action = kNext;
  // The empty campaigns list is left out of the second group, while statuses are kept.
  EXPECT_EQ(json::compact(toJson(r)).value(),
            R"({"command":"calls reconcile-plan","observability_readiness":"ready","observability_ready":true,)"
            R"("canonical_db_binding_confirmed":true,"live_calling_allowed":false,"call_create_enabled":false,)"
            R"("groups":[{"name":"internal_proof","count":3,"statuses":["queued","ringing"],"campaigns":["proof-a"],)"
            R"("suggested_action":"act 1"},{"name":"unclassified_stale","count":1,"statuses":["started"],)"
            R"("suggested_action":"act 2"}],"summary":{"total_unresolved":40,"stale":30,"groups":2},)"
            R"("next_safe_action":")" +
                std::string(kNext) + R"("})");
  // The human line carries only the counts and the next action.
  EXPECT_EQ(humanOf(r, writeHumanCallsReconcilePlan),
            "readiness=ready ready=true unresolved=40 stale=30 groups=2 next=" + std::string(kNext) + "\n");
}

TEST(UnresolvedForms, StatusesAlwaysListedAndOptionalKeysOmitted) {
  CallsUnresolvedReport r;
  r.header = header("calls unresolved", true);
  // Even empty, the report lists the four active statuses and gives [] for items rather than null;
  // it also carries live_calling_gate.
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
  // provider_call_id and campaign are left out when empty, phone_e164_masked is kept even as "",
  // and updated_at passes through as given, microseconds included.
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
  // The human line has the counts and the live-calling flag only.
  EXPECT_EQ(humanOf(r, writeHumanCallsUnresolved),
            "readiness=ready ready=true unresolved=40 stale=30 returned=2 live_calling_allowed=false\n");
}

TEST(StaleEvidenceForms, NoGateKeyAndOptionalKeysOmitted) {
  constexpr const char* kNext =
      "use provider readback for missing/still-open evidence, then document final local outcomes before new dialing";
  CallsStaleEvidenceReport r;
  r.header = header("calls stale-evidence", true);
  r.items = {
      {"c1", "p1", "l1", "+1******0123", "queued", "ended", "customer-ended-call", 2, true, "provider_terminal",
       kEvTerminal, "row-1"},
      {"c2", "", "l2", "+1******0456", "ringing", "", "", 0, false, "needs_provider_readback", kEvNeeds, "row-2"},
  };
  // Order: total, with_events, with_vapi_response, provider_still_open, needs_provider_readback.
  r.summary = {2, 1, 1, 0, 1};
  r.next_safe_action = kNext;
  // There is no live_calling_gate here. Empty provider id, stored status and ended reason are left
  // out, event_count and vapi_response_present stay, and the trailing row key is not written.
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

  // Distinct counts show the human line takes total, provider_still_open (2) and
  // needs_provider_readback (1) and drops the other two.
  r.summary = {5, 4, 3, 2, 1};
  EXPECT_EQ(humanOf(r, writeHumanCallsStaleEvidence),
            "readiness=ready ready=true total=5 provider_still_open=2 needs_provider_readback=1 next=" +
                std::string(kNext) + "\n");

  CallsStaleEvidenceReport empty;
  empty.header = header("calls stale-evidence", false);
  // An empty report gives [] for items, not null.
  EXPECT_NE(json::compact(toJson(empty)).value().find(R"("items":[],)"), std::string::npos);
}

TEST(ProviderReadbackForms, ItemKeysInOrderAndErrorsNotPrinted) {
  constexpr const char* kNext =
      "classify provider-terminal items locally, then clear or document the remaining open stale rows";
  CallsProviderReadbackReport r;
  r.header = header("calls provider-readback", true, {"n"});
  // Order: call id, provider call id, lead, masked phone, local status, stored provider status,
  // provider status, started, ended, assistant, phone number id, transcript, events, evidence
  // state, action, readback error, row key.
  providerReadbackItem full{"c1",
                            "123e4567-e89b-12d3-a456-426614174000",
                            "l1",
                            "+1******0123",
                            "queued",
                            "queued",
                            "ended",
                            "2025-03-04T05:00:00Z",
                            "2025-03-04T05:03:00Z",
                            "asst-1",
                            "pn-1",
                            true,
                            3,
                            "provider_terminal_mismatch",
                            kRbMismatch,
                            "",
                            "row-1"};
  providerReadbackItem bare{"c2",      "",
                            "l2",      "+1******0456",
                            "ringing", "",
                            "",        "",
                            "",        "",
                            "",        false,
                            0,         "readback_unavailable",
                            "s",       "provider_call_id is missing or not a VAPI UUID",
                            "row-2"};
  r.items = {full, bare};
  r.summary = {7, 6, 5, 4, 3};
  r.next_safe_action = kNext;
  // Empty strings are left out of the bare item while transcript_present and event_count stay;
  // readback_error appears once it is set, and the row key is not written.
  EXPECT_EQ(json::compact(toJson(r)).value(),
            R"({"command":"calls provider-readback","observability_readiness":"ready","observability_ready":true,)"
            R"("canonical_db_binding_confirmed":true,"live_calling_allowed":false,"call_create_enabled":false,)"
            R"("items":[{"call_id":"c1","provider_call_id":"123e4567-e89b-12d3-a456-426614174000","lead_id":"l1",)"
            R"("phone_e164_masked":"+1******0123","local_status":"queued","stored_provider_status":"queued",)"
            R"("provider_status":"ended","provider_started_at":"2025-03-04T05:00:00Z",)"
            R"("provider_ended_at":"2025-03-04T05:03:00Z","assistant_id":"asst-1","phone_number_id":"pn-1",)"
            R"("transcript_present":true,"event_count":3,"evidence_state":"provider_terminal_mismatch",)"
            R"("suggested_action":")" +
                std::string(kRbMismatch) +
                R"("},)"
                R"({"call_id":"c2","lead_id":"l2","phone_e164_masked":"+1******0456","local_status":"ringing",)"
                R"("transcript_present":false,"event_count":0,"evidence_state":"readback_unavailable",)"
                R"("suggested_action":"s","readback_error":"provider_call_id is missing or not a VAPI UUID"}],)"
                R"("summary":{"total":7,"open":6,"terminal":5,"transcript_present":4,"errors":3},)"
                R"("next_safe_action":")" +
                std::string(kNext) + R"(","notes":["n"]})");
  // The human line leaves out the errors count although the summary holds 3.
  EXPECT_EQ(
      humanOf(r, writeHumanCallsProviderReadback),
      "readiness=ready ready=true total=7 open=6 terminal=5 transcript_present=4 next=" + std::string(kNext) + "\n");
}

}  // namespace
}  // namespace tl::ops
