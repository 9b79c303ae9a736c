#include "ops/gating/call_window.h"


#include "base/dynlib.h"
#include "base/timefmt.h"
#include "ops/clock.h"

namespace tl::ops {

namespace {

using namespace std::chrono;

constexpr std::string_view kZoneName = "America/Los_Angeles";

// America/Los_Angeles through the time-zone library, reached through libtradeloom-tz.so.
class TzZone final : public CaliforniaZone {
 public:
  using OffsetFn = int (*)(const void*, long long, int*);
  using ToSysFn = int (*)(const void*, long long, long long*);
  TzZone(const void* zone, OffsetFn offset, ToSysFn toSys) : zone_(zone), offset_(offset), toSys_(toSys) {}
  int offsetAt(Seconds t) const override {
    int offset = -28800;
    offset_(zone_, t.time_since_epoch().count(), &offset);
    return offset;
  }
  Seconds toSys(LocalSeconds local) const override {
    // A wall-clock time skipped by the spring change or repeated in autumn takes the earlier
    // instant; 09:00 and 16:30 are never affected in this zone.
    long long sys = local.time_since_epoch().count() + 28800;
    toSys_(zone_, local.time_since_epoch().count(), &sys);
    return Seconds{seconds{sys}};
  }

 private:
  const void* zone_;
  OffsetFn offset_;
  ToSysFn toSys_;
};

class FixedZone final : public CaliforniaZone {
 public:
  int offsetAt(Seconds) const override { return -28800; }
  Seconds toSys(LocalSeconds local) const override { return Seconds{local.time_since_epoch()} + seconds{28800}; }
};

local_days localDay(Seconds t, const CaliforniaZone& zone) {
  return floor<days>(LocalSeconds{(t + seconds{zone.offsetAt(t)}).time_since_epoch()});
}

bool businessWeekday(local_days d) {
  const weekday wd{d};
  return wd != Saturday && wd != Sunday;
}

Window windowOn(local_days d, const CaliforniaZone& zone) {
  return {zone.toSys(d + hours{9}), zone.toSys(d + hours{16} + minutes{30})};
}

std::string formatIn(Seconds t, const CaliforniaZone& zone) {
  return timefmt::rfc3339Seconds(time_point_cast<microseconds>(t), zone.offsetAt(t));
}

const char* weekdayName(local_days d) {
  static const char* const kNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  return kNames[weekday{d}.c_encoding()];
}

}  // namespace

std::shared_ptr<const CaliforniaZone> fixedCaliforniaZone() { return std::make_shared<FixedZone>(); }

std::shared_ptr<const CaliforniaZone> loadCaliforniaZone() {
  constexpr const char* kLib = "libtradeloom-tz.so";
  auto h = dynlib::openBesideExecutable(kLib);
  if (!h) return fixedCaliforniaZone();
  using LocateFn = const void* (*)(const char*);
  LocateFn locate = nullptr;
  TzZone::OffsetFn offset = nullptr;
  TzZone::ToSysFn toSys = nullptr;
  std::string error;
  if (!dynlib::bind(*h, kLib, "tl_tz_locate", locate, error) || !dynlib::bind(*h, kLib, "tl_tz_offset", offset, error) ||
      !dynlib::bind(*h, kLib, "tl_tz_to_sys", toSys, error)) {
    return fixedCaliforniaZone();
  }
  const void* zone = locate(std::string(kZoneName).c_str());
  if (zone == nullptr) return fixedCaliforniaZone();
  return std::make_shared<TzZone>(zone, offset, toSys);
}

Window californiaWindowForDay(Seconds t, const CaliforniaZone& zone) { return windowOn(localDay(t, zone), zone); }

bool isCaliforniaBusinessDay(Seconds t, const CaliforniaZone& zone) { return businessWeekday(localDay(t, zone)); }

Window nextCaliforniaCallWindow(Seconds t, const CaliforniaZone& zone) {
  local_days d = localDay(t, zone);
  const Window today = windowOn(d, zone);
  const bool business = businessWeekday(d);
  if (business && t < today.start) return today;
  if (business && t >= today.end) d += days{1};
  while (!businessWeekday(d)) d += days{1};
  return windowOn(d, zone);
}

SalesCallWindowReport salesCallWindow(sys_time<microseconds> nowMicros, const CaliforniaZone& zone) {
  const Seconds now = floor<seconds>(nowMicros);
  const local_days today = localDay(now, zone);
  const Window window = windowOn(today, zone);
  const bool business = businessWeekday(today);
  const bool open = business && nowMicros >= window.start && nowMicros < window.end;
  const Window next = nextCaliforniaCallWindow(now, zone);

  SalesCallWindowReport r;
  r.command = "sales call-window";
  r.timezone = std::string(kZoneName);
  r.california_now = formatIn(now, zone);
  r.california_weekday = weekdayName(today);
  r.window_status = open ? "open" : "closed";
  r.window_open = open;
  r.business_day = business;
  r.window_start_local = "09:00";
  r.window_end_local = "16:30";
  r.next_window_start = formatIn(next.start, zone);
  r.next_window_end = formatIn(next.end, zone);
  r.sales_go_no_go_required = true;
  r.human_approval_required = true;
  const std::string waiting = "wait until " + r.next_window_start +
                              ", then rerun tradeloom sales dashboard; no dialing before technical_go and explicit "
                              "batch approval";
  if (open) {
    r.reason = "open";
    r.next_safe_action =
        "run tradeloom sales dashboard; dial only if technical_go=true and exact human batch approval is present";
  } else if (!business) {
    r.reason = "outside_california_business_days";
    r.next_safe_action = waiting;
  } else if (nowMicros < window.start) {
    r.reason = "before_california_call_window";
    r.next_safe_action = waiting;
  } else {
    r.reason = "after_california_call_window";
    r.next_safe_action = waiting;
  }
  return r;
}

SalesCallWindowReport salesCallWindow() { return salesCallWindow(nowFunc()(), *loadCaliforniaZone()); }

json::Ordered toJson(const SalesCallWindowReport& r) {
  json::Ordered j = json::Ordered::object();
  j["command"] = r.command;
  j["timezone"] = r.timezone;
  j["california_now"] = r.california_now;
  j["california_weekday"] = r.california_weekday;
  j["window_status"] = r.window_status;
  j["window_open"] = r.window_open;
  j["business_day"] = r.business_day;
  j["window_start_local"] = r.window_start_local;
  j["window_end_local"] = r.window_end_local;
  j["next_window_start"] = r.next_window_start;
  j["next_window_end"] = r.next_window_end;
  j["live_calling_allowed"] = false;
  j["prospect_calling_allowed"] = false;
  j["call_create_enabled"] = false;
  j["sales_go_no_go_required"] = r.sales_go_no_go_required;
  j["human_approval_required"] = r.human_approval_required;
  j["reason"] = r.reason;
  j["next_safe_action"] = r.next_safe_action;
  return j;
}

void writeHumanSalesCallWindow(Writer& w, const SalesCallWindowReport& r) {
  w.write("window_status=" + r.window_status + " open=" + boolText(r.window_open) +
          " california_now=" + r.california_now + " weekday=" + r.california_weekday +
          " live_calling_allowed=false call_create_enabled=false next_window_start=" + r.next_window_start +
          " next=" + r.next_safe_action + "\n");
}

}  // namespace tl::ops
