/*
 * Tests the California call window, open Monday to Friday from 09:00 up to but not including 16:30
 * local time. salesCallWindow turns a UTC instant and a zone into the local time, weekday, reason
 * and next window. loadCaliforniaZone reads America/Los_Angeles from a zone directory; when that
 * fails it warns on the given writer and returns a fixed UTC-8 zone with no daylight time. Other
 * tests check that loading leaves TZ untouched, that the CLI reports the fallback on the run's
 * error writer, and that the command takes its time from the Deps clock.
 */
#include "ops/gating/call_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace tl::ops {
namespace {

using namespace std::chrono;

// Builds a UTC instant at microsecond precision, the time type salesCallWindow takes, from a
// calendar date and time.
sys_time<microseconds> utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(CallWindow, OpensOnCaliforniaBusinessHoursOnly) {
  StringWriter warnings;
  const auto zone = loadCaliforniaZone(*Settings::process(), warnings);
  // No warning means the process settings found the real zone, and the daylight-time offsets below
  // depend on that.
  EXPECT_EQ(warnings.text, "");
  struct Case {
    std::string name;
    sys_time<microseconds> now;  // UTC; June 2026 is daylight time (UTC-7)
    // The expected texts are ISO times at whole seconds with the local offset.
    std::string status, reason, weekday, nowText, nextStart, nextEnd;
  } cases[] = {
      {"Monday 08:59:59", utc(2026, 6, 8, 15, 59, 59), "closed", "before_california_call_window", "Monday",
       "2026-06-08T08:59:59-07:00", "2026-06-08T09:00:00-07:00", "2026-06-08T16:30:00-07:00"},
      {"Monday 09:00:00", utc(2026, 6, 8, 16, 0, 0), "open", "open", "Monday", "2026-06-08T09:00:00-07:00",
       "2026-06-08T09:00:00-07:00", "2026-06-08T16:30:00-07:00"},
      {"Wednesday 16:29:59.9", utc(2026, 6, 10, 23, 29, 59) + 900ms, "open", "open", "Wednesday",
       "2026-06-10T16:29:59-07:00", "2026-06-10T09:00:00-07:00", "2026-06-10T16:30:00-07:00"},
      {"Wednesday 16:30:00", utc(2026, 6, 10, 23, 30, 0), "closed", "after_california_call_window", "Wednesday",
       "2026-06-10T16:30:00-07:00", "2026-06-11T09:00:00-07:00", "2026-06-11T16:30:00-07:00"},
      {"Friday 17:00", utc(2026, 6, 13, 0, 0, 0), "closed", "after_california_call_window", "Friday",
       "2026-06-12T17:00:00-07:00", "2026-06-15T09:00:00-07:00", "2026-06-15T16:30:00-07:00"},
      {"Saturday noon", utc(2026, 6, 13, 19, 0, 0), "closed", "outside_california_business_days", "Saturday",
       "2026-06-13T12:00:00-07:00", "2026-06-15T09:00:00-07:00", "2026-06-15T16:30:00-07:00"},
      {"Sunday noon", utc(2026, 6, 14, 19, 0, 0), "closed", "outside_california_business_days", "Sunday",
       "2026-06-14T12:00:00-07:00", "2026-06-15T09:00:00-07:00", "2026-06-15T16:30:00-07:00"},
      {"UTC Tuesday 01:00 is Monday evening", utc(2026, 6, 9, 1, 0, 0), "closed", "after_california_call_window",
       "Monday", "2026-06-08T18:00:00-07:00", "2026-06-09T09:00:00-07:00", "2026-06-09T16:30:00-07:00"},
      {"Friday 10:00 before the spring change", utc(2026, 3, 6, 18, 0, 0), "open", "open", "Friday",
       "2026-03-06T10:00:00-08:00", "2026-03-06T09:00:00-08:00", "2026-03-06T16:30:00-08:00"},
  };
  for (const auto& c : cases) {
    // The rows cover each edge. 09:00:00 is open. 16:29:59.9 is still open and shown cut to whole
    // seconds. 16:30:00 is closed, with the next window the following day. Friday evening and
    // weekends point to Monday. The local weekday, not the UTC one, decides.
    SCOPED_TRACE(c.name);
    const SalesCallWindowReport r = salesCallWindow(c.now, *zone);
    EXPECT_EQ(r.window_status, c.status);
    EXPECT_EQ(r.window_open, c.status == "open");
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.california_weekday, c.weekday);
    EXPECT_EQ(r.california_now, c.nowText);
    EXPECT_EQ(r.next_window_start, c.nextStart);
    EXPECT_EQ(r.next_window_end, c.nextEnd);
    // business_day depends only on the weekday, whether or not the window is open.
    EXPECT_EQ(r.business_day, c.weekday != "Saturday" && c.weekday != "Sunday");
  }
  // After the Friday window before the clock change, the next window is Monday in summer time.
  const auto friday = salesCallWindow(utc(2026, 3, 7, 1, 0, 0), *zone);
  // Each time carries its own offset: -08:00 for the current time, -07:00 for the next window
  // start.
  EXPECT_EQ(friday.california_now, "2026-03-06T17:00:00-08:00");
  EXPECT_EQ(friday.next_window_start, "2026-03-09T09:00:00-07:00");
}

TEST(CallWindow, ReportTextsAndFixedZoneFallback) {
  const auto fixed = fixedCaliforniaZone();
  // The fixed zone keeps the name America/Los_Angeles but uses -08:00 even in June, so 19:00 UTC
  // on Saturday reads 11:00 rather than 12:00.
  const SalesCallWindowReport r = salesCallWindow(utc(2026, 6, 13, 19, 0, 0), *fixed);
  EXPECT_EQ(r.california_now, "2026-06-13T11:00:00-08:00");
  EXPECT_EQ(r.next_window_start, "2026-06-15T09:00:00-08:00");
  EXPECT_EQ(r.timezone, "America/Los_Angeles");
  // Pins the key order and the closed-window next_safe_action, which names the next window start.
  EXPECT_EQ(json::compact(toJson(r)).value(),
            R"({"command":"sales call-window","timezone":"America/Los_Angeles","california_now":)"
            R"("2026-06-13T11:00:00-08:00","california_weekday":"Saturday","window_status":"closed",)"
            R"("window_open":false,"business_day":false,"window_start_local":"09:00","window_end_local":"16:30",)"
            R"("next_window_start":"2026-06-15T09:00:00-08:00","next_window_end":"2026-06-15T16:30:00-08:00",)"
            R"("live_calling_allowed":false,"prospect_calling_allowed":false,"call_create_enabled":false,)"
            R"("sales_go_no_go_required":true,"human_approval_required":true,)"
            R"("reason":"outside_california_business_days","next_safe_action":"wait until )"
            R"(2026-06-15T09:00:00-08:00, then rerun tradeloom sales dashboard; no dialing before technical_go and )"
            R"(explicit batch approval"})");
  StringWriter w;
  const auto open = salesCallWindow(utc(2026, 6, 8, 17, 0, 0), *fixed);  // Monday 09:00 at UTC-8
  writeHumanSalesCallWindow(w, open);
  // In the open window, the human line points the operator to the dashboard and to the dial
  // conditions instead.
  EXPECT_EQ(w.text,
            "window_status=open open=true california_now=2026-06-08T09:00:00-08:00 weekday=Monday "
            "live_calling_allowed=false call_create_enabled=false next_window_start=2026-06-08T09:00:00-08:00 "
            "next=run tradeloom sales dashboard; dial only if technical_go=true and exact human batch approval is "
            "present\n");
}

// toSys turns a local wall time into an instant. A time repeated in autumn maps to its earlier
// instant (01:30 at -07:00 is 08:30 UTC). A time skipped in spring maps to the instant of the
// change, 10:00 UTC.
TEST(CallWindow, WallClockTimesAroundTheClockChangesOfTheSystemZone) {
  StringWriter ignored;
  const auto zone = loadCaliforniaZone(*Settings::process(), ignored);
  const auto local = [](int y, unsigned mo, unsigned d, int h, int mi) {
    return local_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi};
  };
  const auto instant = [](int y, unsigned mo, unsigned d, int h, int mi) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi};
  };
  struct Case {
    std::string name;
    local_seconds local;
    sys_seconds want;
  } cases[] = {
      {"winter", local(2026, 1, 12, 9, 0), instant(2026, 1, 12, 17, 0)},
      {"summer", local(2026, 7, 13, 16, 30), instant(2026, 7, 13, 23, 30)},
      {"repeated in autumn: the earlier instant", local(2026, 11, 1, 1, 30), instant(2026, 11, 1, 8, 30)},
      {"skipped in spring: the instant of the change", local(2026, 3, 8, 2, 30), instant(2026, 3, 8, 10, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zone->toSys(c.local), c.want);
  }
  // offsetAt gives seconds east of UTC. It switches from -8 hours to -7 hours exactly at 10:00:00
  // UTC on the change day.
  EXPECT_EQ(zone->offsetAt(instant(2026, 3, 8, 9, 59) + seconds{59}), -28800);
  EXPECT_EQ(zone->offsetAt(instant(2026, 3, 8, 10, 0)), -25200);
}

TEST(CallWindow, TheZoneLeavesTheProcessTimeZoneAsItWas) {
  const char* before = std::getenv("TZ");
  // TZ is saved so it can be restored at the end, because setenv and unsetenv change it for the
  // whole process.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  for (const std::optional<std::string>& tz : {std::optional<std::string>(), std::optional<std::string>("UTC")}) {
    SCOPED_TRACE(tz.value_or("unset"));
    // Each round either clears TZ or sets it to UTC.
    tz ? ::setenv("TZ", tz->c_str(), 1) : ::unsetenv("TZ");
    StringWriter ignored;
    const auto r = salesCallWindow(utc(2026, 7, 15, 20, 0, 0), *loadCaliforniaZone(*Settings::process(), ignored));
    // Either way the zone gives daylight time: 20:00 UTC in July is 13:00 at -07:00. TZ must then
    // read exactly as this round left it.
    EXPECT_EQ(r.california_now, "2026-07-15T13:00:00-07:00");
    const char* after = std::getenv("TZ");
    EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, tz);
  }
  // Puts back the TZ value the process had before the test.
  saved ? ::setenv("TZ", saved->c_str(), 1) : ::unsetenv("TZ");
}

TEST(CallWindow, AZoneDatabaseWithoutTheZoneFallsBackToUtcMinusEightAndSaysSo) {
  // The process id keeps concurrent test processes from sharing the directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tl-zones-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "America");
  struct Case {
    std::string name;
    std::function<void()> make;  // lays out America/Los_Angeles under dir
    std::string why;
  } cases[] = {
      {"missing", [] {}, "No such file or directory"},
      {"a directory", [&] { std::filesystem::create_directory(dir / "America/Los_Angeles"); }, "not a regular file"},
      {"not a zone file", [&] { std::ofstream(dir / "America/Los_Angeles") << "PST8PDT\n"; }, "not a time-zone file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's layout first, because a file and a directory at the same path
    // would collide.
    std::filesystem::remove_all(dir / "America/Los_Angeles");
    c.make();
    StringWriter warnings;
    const auto zone = loadCaliforniaZone(dir.string(), warnings);
    // Each bad layout gives the fixed fallback: 20:00 UTC in July reads 12:00 at -08:00. The
    // warning names the path and the cause.
    EXPECT_EQ(salesCallWindow(utc(2026, 7, 15, 20, 0, 0), *zone).california_now, "2026-07-15T12:00:00-08:00");
    EXPECT_EQ(warnings.text, "call window: time zone America/Los_Angeles is missing from the time-zone database (" +
                                 (dir / "America/Los_Angeles").string() + ": " + c.why +
                                 "); times are shown in a fixed UTC-8 zone without daylight saving time\n");
  }
  std::filesystem::remove_all(dir);
  StringWriter none;
  // With the system zone directory there is no warning, and July reads daylight time at
  // 13:00-07:00.
  const auto system = loadCaliforniaZone("/usr/share/zoneinfo", none);
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(salesCallWindow(utc(2026, 7, 15, 20, 0, 0), *system).california_now, "2026-07-15T13:00:00-07:00");
}

// The fallback is told through the run's own error writer, on every run, so that a run in
// process (an operator tool) carries it too; the report keeps its form.
TEST(CallWindow, TheFallbackIsToldOnTheRunsErrorWriter) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tl-no-zones-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A run whose settings name a zone directory without the zone.
  Settings::Map values = Settings::process()->all();
  // TZDIR points the run's settings at an empty directory, so the zone file is missing.
  values["TZDIR"] = dir.string();
  // Both runs in the same process must print the warning, so it is not printed only once per
  // process.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto out = std::make_shared<StringWriter>();
    auto err = std::make_shared<StringWriter>();
    CLI cli = New().WithDependencies(out, err);
    cli.settings = std::make_shared<const Settings>(values);
    // The run still exits 0 and writes the normal report to out; the fallback is only a warning.
    EXPECT_EQ(cli.Run(Context::background(), {"sales", "call-window"}), 0);
    EXPECT_EQ(err->text, "call window: time zone America/Los_Angeles is missing from the time-zone database (" +
                             (dir / "America/Los_Angeles").string() +
                             ": No such file or directory); times are shown in a fixed UTC-8 zone without daylight "
                             "saving time\n");
    EXPECT_NE(out->text.find("\"command\": \"sales call-window\""), std::string::npos) << out->text;
  }
  std::filesystem::remove_all(dir);
}

TEST(CallWindow, TheCommandReadsTheRunsClock) {
  Deps deps;
  deps.err = std::make_shared<StringWriter>();
  deps.now = [] { return utc(2026, 6, 8, 16, 0, 0); };
  // salesCallWindow(deps) takes the current instant from deps.now. 16:00 UTC on that Monday is
  // 09:00 at -07:00, the first open second.
  const auto r = salesCallWindow(deps);
  EXPECT_EQ(r.california_now, "2026-06-08T09:00:00-07:00");
  EXPECT_TRUE(r.window_open);
  // Another run's clock, in the same process at the same time, is its own.
  Deps later = deps;
  // The copy gets its own clock. 03:00 UTC Tuesday is 20:00 Monday, after the window, while the
  // original deps still reads 09:00.
  later.now = [] { return utc(2026, 6, 9, 3, 0, 0); };
  EXPECT_EQ(salesCallWindow(later).california_now, "2026-06-08T20:00:00-07:00");
  EXPECT_FALSE(salesCallWindow(later).window_open);
  EXPECT_EQ(salesCallWindow(deps).california_now, "2026-06-08T09:00:00-07:00");
}

}  // namespace
}  // namespace tl::ops
