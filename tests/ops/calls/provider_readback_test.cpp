// calls provider-readback without a database: the classification of one read-back call, the
// value helpers, the provider fetch against a loopback fake, and the JSON and human forms of a
// hand-built report. The readback of seeded rows runs in provider_readback_db_test.cpp.
#include "ops/calls/provider_readback.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fixtures.h"
#include "ops/provider.h"
#include "support/fake_http.h"

namespace tl::ops {
namespace {

using test::header;
using test::humanOf;

// The suggested action of each readback state.
constexpr const char* kRbMismatch = "sync local and stored provider terminal outcome before any new dialing";
// The two terminal actions differ only by the transcript flag: the table expects this one when a
// transcript was seen and the next one when it was not.
constexpr const char* kRbTerminalTranscript = "classify terminal provider outcome locally and keep no-dial gate closed";
constexpr const char* kRbTerminalNoTranscript =
    "classify terminal provider outcome locally and record transcript if available";
// Shared by provider_still_open and provider_still_open_with_events, so the event count changes
// the state name but never the action.
constexpr const char* kRbOpen = "provider is still open; keep no-dial gate closed and wait for terminal readback";
constexpr const char* kRbTranscriptOnly = "classify stored transcript with final outcome before any new dialing";
// Expected for provider_unknown, which the table reaches when nothing marks the call open or
// terminal and there is no transcript, down to all inputs empty.
constexpr const char* kRbUnknown = "read provider dashboard or retry read-only readback before any new dialing";

// ---------------------------------------------------------------------------------------
// providerReadbackState

TEST(ProviderReadbackState, EveryRowOfTheTable) {
  // One row of the classification. For example, "end time makes terminal, stored differs" has
  // provider in_progress with a nonblank endedAt, which reads as terminal. Stored "queued" then
  // differs, so the state is provider_terminal_mismatch.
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
  // Local status and start time vary, yet no row's expectation depends on them. Each of the 25
  // cases runs with all three pairs to pin down that providerReadbackState ignores both inputs.
  struct Ignored {
    std::string local, startedAt;
  } ignored[] = {{"queued", ""}, {"completed", "2025-03-04T05:00:00Z"}, {"", "1.7e+09"}};
  for (const auto& c : cases) {
    for (const auto& ig : ignored) {
      // Names the case and the ignored pair, so a failure points at one of the 75 runs.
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
  // A candidate and whether looksLikeUUID accepts it. The rows show that only the 8-4-4-4-12 hex
  // shape is checked, in either letter case, after outer whitespace is trimmed.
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
    // Each row is judged alone, with no state carried between calls.
    EXPECT_EQ(looksLikeUUID(c.in), c.want);
  }
}

// asString gives strings verbatim without trimming, booleans as words, and numbers in a short form
// that turns exponential at a millionth of the way in either direction. So 999999 stays but
// 1000000 becomes 1e+06, and 0.0001 stays but 0.00001 becomes 1e-05. Null, arrays and objects give
// an empty string.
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
    // A row that fails to parse is a broken row, not an asString result, so the test stops before
    // dereferencing.
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(asString(*v), c.want);
  }
}

// valuePresent treats null, an all-whitespace string, an empty array and an empty object as
// absent. False, zero and a container holding only null count as present.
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
    EXPECT_EQ(valuePresent(*v), c.want);
  }
}

// ---------------------------------------------------------------------------------------
// fetchVAPICallDetail against a loopback fake provider

// One setting of a run's settings, for one test.
class SettingSlot {
 public:
  // Keeps a reference to the map, so the map must outlive the slot. In VapiFetchTest the map is
  // declared before both slots, and members are initialized in declaration order.
  SettingSlot(Settings::Map& values, const char* name) : values_(values), name_(name) {}
  // Overwrites any earlier value under the same name.
  void set(const std::string& v) { values_[name_] = v; }
  // Removes the name entirely, so the setting reads as missing rather than blank. The missing-key
  // test uses both forms.
  void unset() { values_.erase(name_); }

 private:
  Settings::Map& values_;
  std::string name_;
};

// A distinctive value, so a leak shows up as a plain substring search over requests and error
// texts.
constexpr const char* kKey = "sk-test-9f3c2e71";

// Each test gets its own loopback server, which answers with whatever reply holds when the request
// arrives. It also gets a private copy of the process settings pointed at that server, so settings
// change without touching the process.
class VapiFetchTest : public ::testing::Test {
 protected:
  struct Reply {
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
  };
  // Tests assign this before calling fetch, because the handler reads it only when a request
  // arrives.
  Reply reply;
  // Declared after reply, so reply is constructed before the handler can read it through this.
  test::FakeServer server{[this](const test::SeenRequest&, httplib::Response& res) {
    res.status = reply.status;
    // An empty body sets no content, which lets the 404 and 302 rows check the status-line
    // fallback.
    if (!reply.body.empty()) res.set_content(reply.body, reply.contentType);
  }};
  // A copy of the process settings, which the slots edit in place.
  Settings::Map values = Settings::process()->all();
  SettingSlot key{values, "VAPI_API_KEY"};
  SettingSlot base{values, "VAPI_BASE_URL"};

  void SetUp() override {
    // Stored padded with spaces. The Authorization header in the first test carries the bare key,
    // which shows it is trimmed before use.
    key.set(std::string("  ") + kKey + " ");
    base.set(server.url());
  }

  // Builds Settings from the map on every call, so slot changes made after SetUp take effect.
  Result<vapiCallDetail> fetch(const std::string& id) {
    return fetchVAPICallDetail(Context::background(), Settings(values), id);
  }
};

// A base URL ending in "//" and an id with spaces and a slash give the target
// "/call/call%20one%2F2". The id is trimmed, the space becomes %20 and the slash %2F, with no
// doubled slash.
TEST_F(VapiFetchTest, SendsOneBearerGetToTheEscapedTrimmedId) {
  base.set(server.url() + "//");
  // Padded and mixed-case values: id and assistantId come back trimmed, and status comes back
  // trimmed and lower-cased (" In_Progress " to "in_progress").
  reply.body = R"({"id":" prov-1 ","status":" In_Progress ","startedAt":"2025-03-04T05:06:07Z",)"
               R"("assistantId":" asst-1 ","phoneNumberId":"pn-1","transcript":"hello"})";
  auto d = fetch("  call one/2 ");
  ASSERT_TRUE(d.has_value()) << d.error().text;

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/call/call%20one%2F2");
  EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_TRUE(seen[0].body.empty());
  // The key may appear only in Authorization, never in the target or any other header.
  EXPECT_EQ(seen[0].target.find(kKey), std::string::npos);
  for (const auto& [name, value] : seen[0].headers) {
    if (name == "Authorization") continue;
    EXPECT_EQ(value.find(kKey), std::string::npos) << "key leaked in header " << name;
  }

  EXPECT_EQ(d->id, "prov-1");
  EXPECT_EQ(d->status, "in_progress");
  EXPECT_EQ(d->started_at, "2025-03-04T05:06:07Z");
  // An endedAt missing from the answer reads as empty.
  EXPECT_EQ(d->ended_at, "");
  EXPECT_EQ(d->assistant_id, "asst-1");
  EXPECT_EQ(d->phone_number_id, "pn-1");
  EXPECT_TRUE(d->transcript_present);
}

TEST_F(VapiFetchTest, MissingOrBlankKeyFailsWithoutARequest) {
  key.unset();
  auto d = fetch("123e4567-e89b-12d3-a456-426614174000");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text, "VAPI_API_KEY is required");

  // A key of only spaces counts as missing, like an unset one.
  key.set("   ");
  // A run's provider client is this one unless a test stands in.
  auto viaDeps =
      ops::Deps{}.fetchCallDetail(Context::background(), Settings(values), "123e4567-e89b-12d3-a456-426614174000");
  ASSERT_FALSE(viaDeps.has_value());
  EXPECT_EQ(viaDeps.error().text, "VAPI_API_KEY is required");
  // Neither failure reached the server, so both checks happen before any connection.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(VapiFetchTest, KeyWithALineBreakIsNeverSent) {
  // CR, LF or a CRLF pair in the key would let it split the request into extra header lines, so
  // each one must be refused. The error names the header, never its value.
  for (const std::string k : {"sk\r\nX-Injected: 1", "sk\nX", "sk\rX"}) {
    SCOPED_TRACE(::testing::PrintToString(k));
    key.set(k);
    auto d = fetch("123e4567-e89b-12d3-a456-426614174000");
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().text, "invalid value for header \"Authorization\": it holds a CR, LF or NUL byte");
  }
  EXPECT_TRUE(server.requests().empty());
}

// A non-2xx answer fails with the trimmed body after the prefix. When the body is empty or blank,
// the status code and reason phrase take its place, and a redirect fails the same way.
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
    reply = {c.status, c.body, c.contentType};
    auto d = fetch("123e4567-e89b-12d3-a456-426614174000");
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().text, c.want);
    // Error texts built from bodies or status lines never carry the key.
    EXPECT_EQ(d.error().text.find(kKey), std::string::npos);
  }
}

// A 2xx answer never fails. A body that is not a JSON object, or is empty, leaves the id as the
// trimmed requested one and the status as "started".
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

// transcript_present is true when transcript is present in the valuePresent sense, when messages
// is a non-empty array, or when transcriptText is nonblank. A blank transcript still lets
// transcriptText decide, and transcript false counts as present.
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

// A port with nothing listening fails before any HTTP answer. The error is non-empty, lacks the
// "request failed" prefix used for HTTP answers, and never carries the key.
TEST_F(VapiFetchTest, ClosedPortIsATransportErrorWithoutTheKey) {
  base.set("http://127.0.0.1:" + std::to_string(test::closedPort()));
  auto d = fetch("123e4567-e89b-12d3-a456-426614174000");
  ASSERT_FALSE(d.has_value());
  EXPECT_FALSE(d.error().text.empty());
  // rfind from position 0 is a prefix test.
  EXPECT_EQ(d.error().text.rfind("provider readback request failed", 0), std::string::npos) << d.error().text;
  EXPECT_EQ(d.error().text.find(kKey), std::string::npos) << d.error().text;
  EXPECT_TRUE(server.requests().empty());
}

// ---------------------------------------------------------------------------------------
// JSON and human forms of a hand-built report

TEST(ProviderReadbackForms, ItemKeysInOrderAndErrorsNotPrinted) {
  // The same text the database test expects when every item is a readback error.
  constexpr const char* kNext =
      "classify provider-terminal items locally, then clear or document the remaining open stale rows";
  CallsProviderReadbackReport r;
  r.header = header("calls provider-readback", true, {"n"});
  // Fields are given by position. The empty sixteenth is readback_error, and the last, "row-1",
  // appears in neither the JSON nor the human form.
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
  // Empty text fields here (provider_call_id, stored and provider statuses, times, ids) are
  // dropped from the JSON. false, 0 and the readback_error text are still written.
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
  // In order: total, open, terminal, transcript_present and errors, as the JSON below shows.
  r.summary = {7, 6, 5, 4, 3};
  r.next_safe_action = kNext;
  // Keys come out in a fixed order: header fields first, then items, summary, next_safe_action and
  // notes.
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
  // The human form is one line of readiness, four summary counts and the next action. Items, their
  // errors and the errors count are left out.
  EXPECT_EQ(
      humanOf(r, writeHumanCallsProviderReadback),
      "readiness=ready ready=true total=7 open=6 terminal=5 transcript_present=4 next=" + std::string(kNext) + "\n");
}

}  // namespace
}  // namespace tl::ops
