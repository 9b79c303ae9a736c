// tradeloom sales call-window: whether the California calling window (Monday to Friday,
// 09:00 to 16:30 America/Los_Angeles) is open now, and when the next one starts. Being in
// the window never allows a call by itself.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "ops/deps.h"
#include "ops/report.h"

namespace tl::ops {

using Seconds = std::chrono::sys_seconds;
using LocalSeconds = std::chrono::local_seconds;

// A time zone as the window needs it: the offset in force at an instant, and the instant of
// a local wall-clock time.
class CaliforniaZone {
 public:
  virtual ~CaliforniaZone() = default;
  virtual int offsetAt(Seconds t) const = 0;
  virtual Seconds toSys(LocalSeconds local) const = 0;
};

// America/Los_Angeles from the system time-zone database (the zone file under the TZDIR of
// `settings` when it
// is set, else under /usr/share/zoneinfo), read once from the file itself; or, when the database
// lacks it, a fixed zone of UTC-8 without daylight saving time, which is then told on
// `warnings` (a run's error writer, so that a run in process carries it too; the reports keep
// their form).
std::shared_ptr<const CaliforniaZone> loadCaliforniaZone(const Settings& settings, Writer& warnings);
// The same from the database in `zoneDir`; the fallback is told on `warnings`.
std::shared_ptr<const CaliforniaZone> loadCaliforniaZone(std::string_view zoneDir, Writer& warnings);
// The fixed UTC-8 fallback.
std::shared_ptr<const CaliforniaZone> fixedCaliforniaZone();

struct SalesCallWindowReport {
  std::string command;
  std::string timezone;
  std::string california_now;
  std::string california_weekday;
  std::string window_status;
  bool window_open = false;
  bool business_day = false;
  std::string window_start_local;
  std::string window_end_local;
  std::string next_window_start;
  std::string next_window_end;
  bool sales_go_no_go_required = false;
  bool human_approval_required = false;
  std::string reason;
  std::string next_safe_action;
};

struct Window {
  Seconds start;
  Seconds end;
};
// The window on `t`'s calendar date in the zone.
Window californiaWindowForDay(Seconds t, const CaliforniaZone& zone);
// The next window: today's while it is open or still ahead, else the next business day's.
Window nextCaliforniaCallWindow(Seconds t, const CaliforniaZone& zone);
// Whether `t`'s weekday in the zone is Monday to Friday.
bool isCaliforniaBusinessDay(Seconds t, const CaliforniaZone& zone);

// The report for the instant `now`. Cannot fail.
SalesCallWindowReport salesCallWindow(std::chrono::sys_time<std::chrono::microseconds> now, const CaliforniaZone& zone);
// The report for the run's current time (deps.now) in the zone its settings load; a fallback to
// the fixed zone is told on deps.err.
SalesCallWindowReport salesCallWindow(const Deps& deps);

// "window=%s window_open=%t", the window in the human header lines of the reports that carry it.
std::string callWindowFields(const SalesCallWindowReport& w);

json::Ordered toJson(const SalesCallWindowReport& r);
void writeHumanSalesCallWindow(Writer& w, const SalesCallWindowReport& r);

}  // namespace tl::ops
