/*
 * Formats a microsecond instant as RFC 3339 text. It shifts the instant by the offset to local
 * wall time and splits that into a civil date and a time of day. It then appends an optional
 * trimmed fraction and the offset suffix. Both public functions share this one formatter and
 * differ only in whether the fraction is shown.
 */
#include "base/timefmt.h"

#include <cstdio>

namespace tl::timefmt {

namespace {

std::string format(Micros t, int offsetSeconds, bool fraction) {
  using namespace std::chrono;
  const Micros local = t + seconds{offsetSeconds};
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{local - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  const auto micros = tod.subseconds().count();
  if (fraction && micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offsetSeconds == 0) {
    out += "Z";
  } else {
    const int a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    // Only hours and minutes are written and leftover seconds are dropped, e.g. -19800 gives a =
    // 19800, 19800 / 3600 = 5 and (19800 / 60) % 60 = 30, so "-05:30".
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string rfc3339(Micros t, int offsetSeconds) { return format(t, offsetSeconds, true); }
std::string rfc3339Seconds(Micros t, int offsetSeconds) { return format(t, offsetSeconds, false); }

}  // namespace tl::timefmt
