/*
 * Works out the California sales call window, 09:00 to 16:30 local time on Monday through Friday,
 * and reports whether it is open now and when the next one starts. Local time comes from a
 * CaliforniaZone. That is the America/Los_Angeles file under TZDIR or /usr/share/zoneinfo when it
 * is a regular TZif file, and otherwise a fixed UTC-8 zone, with a warning. localDay turns an
 * instant into a local calendar day, and windowOn turns that day back into the window's instants
 * through toSys. salesCallWindow combines the two into the report, which the JSON and human
 * writers render with the calling flags always false.
 */
#include "ops/gating/call_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/settings.h"
#include "base/timefmt.h"
#include "base/tzif.h"

namespace tl::ops {

namespace {

constexpr std::string_view kZoneName = "America/Los_Angeles";
constexpr int kFixedOffset = -28800;  // UTC-8
constexpr std::string_view kSystemZoneDir = "/usr/share/zoneinfo";

// America/Los_Angeles from the zone file itself, read once; no environment variable is
// touched.
class SystemZone final : public CaliforniaZone {
 public:
  explicit SystemZone(ZoneFile zone) : zone_(std::move(zone)) {}
  int offsetAt(Seconds t) const override { return zone_.offsetAt(t.time_since_epoch().count()); }
  Seconds toSys(LocalSeconds local) const override {
    using namespace std::chrono;
    // The offsets in force a day before and a day after; a wall-clock time repeated in
    // autumn takes the earlier instant, one skipped by the spring change the instant of the
    // change. 09:00 and 16:30 are never affected in this zone.
    const seconds l = local.time_since_epoch();
    const int before = offsetAt(Seconds{l - days{1}});
    const int after = offsetAt(Seconds{l + days{1}});
    // Local to UTC subtracts the offset: local 10:00 at offset -28800 gives 18:00 UTC. Each
    // candidate is valid only when the offset at that instant matches the offset it was computed
    // with.
    const Seconds early{l - seconds{before}};
    const Seconds late{l - seconds{after}};
    const bool earlyValid = offsetAt(early) == before;
    const bool lateValid = offsetAt(late) == after;
    // For an autumn repeat, local 01:30 gives 08:30 UTC at -25200 and 09:30 UTC at -28800. Both
    // are valid, and the earlier one is returned.
    if (earlyValid && lateValid) return std::min(early, late);
    if (earlyValid) return early;
    if (lateValid) return late;
    // For a spring skip, local 02:30 gives 10:30 UTC at -28800 and 09:30 UTC at -25200, and
    // neither matches. The loop bisects between them to the first second whose offset is no longer
    // the earlier one, the change itself at 10:00 UTC.
    Seconds lo = std::min(early, late), hi = std::max(early, late);
    while (hi - lo > seconds{1}) {
      const Seconds mid = lo + (hi - lo) / 2;
      (offsetAt(mid) == before ? lo : hi) = mid;
    }
    return hi;
  }

 private:
  ZoneFile zone_;
};

class FixedZone final : public CaliforniaZone {
 public:
  // Every day of the year, local 09:00 maps to 17:00 UTC.
  int offsetAt(Seconds) const override { return kFixedOffset; }
  Seconds toSys(LocalSeconds local) const override {
    return Seconds{local.time_since_epoch()} - std::chrono::seconds{kFixedOffset};
  }
};

// Why `file` cannot serve as a zone file, or nothing when it can: it must be a regular file
// that starts with the "TZif" mark.
std::optional<std::string> unusableZoneFile(const std::string& file) {
  struct stat st {};
  // Checked with stat before opening, so a directory or other non-regular path is refused without
  // reading it.
  if (::stat(file.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::string(std::strerror(errno));
  char magic[4] = {};
  const ssize_t n = ::read(fd, magic, sizeof magic);
  ::close(fd);
  // A read of fewer than four bytes, as from an empty file, also counts as not a time-zone file.
  if (n != static_cast<ssize_t>(sizeof magic) || std::string_view(magic, 4) != "TZif") {
    return std::string("not a time-zone file");
  }
  return std::nullopt;
}

std::chrono::local_days localDay(Seconds t, const CaliforniaZone& zone) {
  using namespace std::chrono;
  // Adds the offset in force at t and floors to whole days: 05:00 UTC at offset -28800 is 21:00
  // local, so it falls on the previous local day.
  return floor<days>(LocalSeconds{(t + seconds{zone.offsetAt(t)}).time_since_epoch()});
}

bool businessWeekday(std::chrono::local_days d) {
  using namespace std::chrono;
  const weekday wd{d};
  return wd != Saturday && wd != Sunday;
}

Window windowOn(std::chrono::local_days d, const CaliforniaZone& zone) {
  using namespace std::chrono;
  // Each end is converted on its own, so each uses the offset in force at its own local time.
  return {zone.toSys(d + hours{9}), zone.toSys(d + hours{16} + minutes{30})};
}

std::string formatIn(Seconds t, const CaliforniaZone& zone) {
  using namespace std::chrono;
  return timefmt::rfc3339Seconds(time_point_cast<microseconds>(t), zone.offsetAt(t));
}

const char* weekdayName(std::chrono::local_days d) {
  using namespace std::chrono;
  static const char* const kNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  // c_encoding is 0 for Sunday through 6 for Saturday, which matches the order of kNames.
  return kNames[weekday{d}.c_encoding()];
}

}  // namespace

std::shared_ptr<const CaliforniaZone> fixedCaliforniaZone() { return std::make_shared<FixedZone>(); }

std::shared_ptr<const CaliforniaZone> loadCaliforniaZone(std::string_view zoneDir, Writer& warnings) {
  const std::string file = std::string(zoneDir) + "/" + std::string(kZoneName);
  // The file is checked before parsing so the warning can give the reason. A file that passes the
  // check but fails ZoneFile::read gets the same fallback, reported as not a time-zone file.
  if (const auto why = unusableZoneFile(file)) {
    warnings.write("call window: time zone " + std::string(kZoneName) + " is missing from the time-zone database (" +
                   file + ": " + *why + "); times are shown in a fixed UTC-8 zone without daylight saving time\n");
    return fixedCaliforniaZone();
  }
  auto zone = ZoneFile::read(file);
  if (!zone) {
    warnings.write("call window: time zone " + std::string(kZoneName) + " is missing from the time-zone database (" +
                   file +
                   ": not a time-zone file); times are shown in a fixed UTC-8 zone without daylight saving "
                   "time\n");
    return fixedCaliforniaZone();
  }
  return std::make_shared<SystemZone>(std::move(*zone));
}

std::shared_ptr<const CaliforniaZone> loadCaliforniaZone(const Settings& settings, Writer& warnings) {
  // The directory the C library reads zones from: TZDIR when set, else the system's.
  std::string zoneDir(kSystemZoneDir);
  // An empty TZDIR counts as unset.
  if (auto dir = settings.get("TZDIR"); dir && !dir->empty()) zoneDir = std::string(*dir);
  return loadCaliforniaZone(zoneDir, warnings);
}

Window californiaWindowForDay(Seconds t, const CaliforniaZone& zone) { return windowOn(localDay(t, zone), zone); }

// Judged on the local date: 03:00 UTC on a Saturday is Friday 19:00 at UTC-8, so it counts as a
// business day.
bool isCaliforniaBusinessDay(Seconds t, const CaliforniaZone& zone) { return businessWeekday(localDay(t, zone)); }

Window nextCaliforniaCallWindow(Seconds t, const CaliforniaZone& zone) {
  using namespace std::chrono;
  local_days d = localDay(t, zone);
  const Window today = windowOn(d, zone);
  const bool business = businessWeekday(d);
  // Before 09:00 on a business day, today's window is next, and at or after 16:30 the search
  // starts tomorrow. During the window the day is unchanged, so the current window is returned.
  // From Friday 17:00, Saturday and Sunday are skipped and Monday's window is given.
  if (business && t < today.start) return today;
  if (business && t >= today.end) d += days{1};
  while (!businessWeekday(d)) d += days{1};
  return windowOn(d, zone);
}

SalesCallWindowReport salesCallWindow(std::chrono::sys_time<std::chrono::microseconds> nowMicros,
                                      const CaliforniaZone& zone) {
  using namespace std::chrono;
  // Days and displayed times use whole seconds, but open is tested on the microsecond time. So
  // 16:29:59.5 is still open and 16:30:00.0 is closed.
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
  // Open is tested first, then the weekday, so a weekend morning is reported as outside business
  // days, not as before the window.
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

SalesCallWindowReport salesCallWindow(const Deps& deps) {
  // The zone is loaded again on every call, so a missing zone file warns on deps.err each time.
  // The process's settings are used when deps carries none.
  return salesCallWindow(deps.now(),
                         *loadCaliforniaZone(deps.settings ? *deps.settings : *Settings::process(), *deps.err));
}

std::string callWindowFields(const SalesCallWindowReport& w) {
  return "window=" + w.window_status + " window_open=" + boolText(w.window_open);
}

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
  // The three calling flags are written as constant false and are not fields of the report.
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
