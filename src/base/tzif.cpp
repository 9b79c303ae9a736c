/*
 * Turns a TZif zone file into sorted transition instants, each with the offset that follows it,
 * plus the optional POSIX TZ rule from a version 2+ footer. read loads at most 1 MiB from a
 * regular file and hands the bytes to parse. parse checks the headers and the block length before
 * touching any array, then calls parseRule to fill the rule fields. offsetAt binary-searches the
 * transitions and defers to ruleOffset past the last one when a rule exists.
 */
#include "base/tzif.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace tl {

namespace {

// Size cap: read stops collecting once the buffer passes it, and the file is rejected without
// being parsed.
constexpr size_t kMaxZoneFileBytes = size_t{1} << 20;

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
int64_t be64(const unsigned char* p) {
  return static_cast<int64_t>((uint64_t{be32(p)} << 32) | uint64_t{be32(p + 4)});
}

// The six header counts in file order: UT/local indicators, standard/wall indicators, leap
// records, transitions, local time types and designation characters.
struct Counts {
  uint32_t isut, isstd, leap, time, type, chars;
};

// The length of a data block of a header's counts, at `timeBytes` bytes per time.
size_t blockBytes(const Counts& c, size_t timeBytes) {
  // Layout is transition times, one type-index byte per transition, 6-byte type records,
  // designation chars, leap records (a time plus a 4-byte correction), then one byte per
  // indicator; e.g. a v1 block with 3 times, 2 types and 8 chars is 12+3+12+8 = 35 bytes.
  return c.time * timeBytes + c.time + c.type * 6 + c.chars + c.leap * (timeBytes + 4) + c.isstd + c.isut;
}

Counts countsAt(const unsigned char* p) {
  return {be32(p + 20), be32(p + 24), be32(p + 28), be32(p + 32), be32(p + 36), be32(p + 40)};
}

// A POSIX TZ offset "[+-]hh[:mm[:ss]]", west positive as POSIX writes it; returns seconds and
// moves `s` past it. RFC 8536 allows hours up to 167 in rule times.
bool parseClock(std::string_view& s, int64_t& out, int maxHours) {
  int sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  // Up to three colon-separated fields of at most three digits each, and a missing ':' ends the
  // clock early: "5" is 5 hours, and "-3:30" gives -(10800+1800) = -12600.
  int64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != ':') break;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int64_t v = 0;
    while (n < s.size() && n < 3 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n == 0) return false;
    parts[i] = v;
    s.remove_prefix(n);
  }
  // Hours are capped by the caller (24 for offsets, 167 for rule times); minutes and seconds must
  // stay below 60.
  if (parts[0] > maxHours || parts[1] > 59 || parts[2] > 59) return false;
  out = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  return true;
}

bool parseName(std::string_view& s) {
  size_t n = 0;
  // The quoted form "<...>" needs '>' at index 4 or later, so at least three characters between
  // the brackets; the unquoted form needs three or more ASCII letters.
  if (!s.empty() && s[0] == '<') {
    n = s.find('>');
    if (n == std::string_view::npos || n < 4) return false;
    s.remove_prefix(n + 1);
    return true;
  }
  while (n < s.size() && ((s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= 'a' && s[n] <= 'z'))) ++n;
  if (n < 3) return false;
  s.remove_prefix(n);
  return true;
}

bool parseNumber(std::string_view& s, int& out, int lo, int hi) {
  size_t n = 0;
  int v = 0;
  while (n < s.size() && n < 3 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
  // The range is checked before anything is consumed, so `s` is left unchanged on failure.
  if (n == 0 || v < lo || v > hi) return false;
  s.remove_prefix(n);
  out = v;
  return true;
}

int64_t daysFromCivil(int y, int m, int d) {
  using namespace std::chrono;
  // Days since 1970-01-01 through chrono's calendar conversion; 1970-01-01 gives 0.
  return sys_days{year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}}.time_since_epoch().count();
}

// Gregorian rule: 2000 and 2024 are leap years, 1900 is not.
bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Result<ZoneFile> ZoneFile::read(const std::string& path) {
  // O_NONBLOCK keeps open from waiting on a FIFO; fstat then rejects anything that is not a
  // regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  std::string bytes;
  char buf[65536];
  // The loop runs while the size is within the cap, so it reads at most one buffer past 1 MiB,
  // which is enough to detect an oversized file. A read error other than EINTR ends the loop like
  // end of file.
  while (bytes.size() <= kMaxZoneFileBytes) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (bytes.size() > kMaxZoneFileBytes) return fail("not a time-zone file: larger than 1 MiB");
  return parse(bytes);
}

Result<ZoneFile> ZoneFile::parse(std::string_view bytes) {
  const auto bad = [](std::string_view why) { return fail("not a time-zone file: " + std::string(why)); };
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // 44 bytes is the fixed header: 4-byte magic, a version byte, 15 reserved bytes and six 4-byte
  // counts.
  if (bytes.size() < 44 || bytes.substr(0, 4) != "TZif") return bad("no TZif header");
  const char version = bytes[4];
  const Counts v1 = countsAt(p);
  // `at` is the end of the v1 data block, where a version 2+ file's second header begins.
  size_t at = 44 + blockBytes(v1, 4);
  // A version 2 file and later repeat the data with 64-bit times after the first block, then
  // end with the rule; version 1 has 32-bit times only.
  size_t timeBytes = 4;
  Counts c = v1;
  size_t data = 44;
  if (version >= '2') {
    if (bytes.size() < at + 44 || bytes.substr(at, 4) != "TZif") return bad("no second header");
    c = countsAt(p + at);
    data = at + 44;
    timeBytes = 8;
  }
  // The whole block length is checked before any pointer arithmetic, so every later read stays
  // inside `bytes`. The type count is limited to 256 because each index is a single byte.
  if (c.type == 0 || c.type > 256 || c.chars == 0 || bytes.size() < data + blockBytes(c, timeBytes)) {
    return bad("truncated");
  }
  ZoneFile z;
  const unsigned char* times = p + data;
  const unsigned char* indices = times + c.time * timeBytes;
  const unsigned char* types = indices + c.time;
  std::vector<int> offsets(c.type);
  std::vector<bool> dst(c.type);
  for (uint32_t i = 0; i < c.type; ++i) {
    // Each type record is a signed 4-byte UT offset, an isdst byte and a designation index; only
    // the first two are used.
    offsets[i] = static_cast<int32_t>(be32(types + 6 * i));
    dst[i] = types[6 * i + 4] != 0;
  }
  for (uint32_t i = 0; i < c.time; ++i) {
    const int64_t t = timeBytes == 8 ? be64(times + 8 * i) : static_cast<int32_t>(be32(times + 4 * i));
    // Times must strictly increase, which the binary search in offsetAt relies on; an index past
    // the type count is rejected.
    if (indices[i] >= c.type || (!z.transitions_.empty() && t <= z.transitions_.back())) return bad("bad transitions");
    z.transitions_.push_back(t);
    z.offsetAfter_.push_back(offsets[indices[i]]);
  }
  // Before the first transition: local time type 0 (RFC 8536 section 3.2).
  z.offsetBefore_ = offsets[0];
  if (version >= '2') {
    // The footer is "\n<rule>\n" right after the 64-bit data block.
    const size_t footer = data + blockBytes(c, timeBytes);
    if (bytes.size() < footer + 2 || bytes[footer] != '\n') return bad("no footer");
    const size_t endLine = bytes.find('\n', footer + 1);
    if (endLine == std::string_view::npos) return bad("no footer");
    const std::string_view rule = bytes.substr(footer + 1, endLine - footer - 1);
    // An empty rule line leaves hasRule_ false, so instants past the last transition keep that
    // transition's offset.
    if (!rule.empty() && !parseRule(rule, z)) return bad("bad rule " + std::string(rule));
  }
  return z;
}

bool ZoneFile::parseRule(std::string_view s, ZoneFile& z) {
  int64_t stdWest = 0;
  // POSIX writes offsets west-positive, so "EST5" gives stdWest 18000 and a stored offset of
  // -18000.
  if (!parseName(s) || !parseClock(s, stdWest, 24)) return false;
  z.hasRule_ = true;
  z.stdOffset_ = static_cast<int>(-stdWest);
  // With no daylight name the rule is a fixed offset and hasDst_ stays false.
  if (s.empty()) return true;
  if (!parseName(s)) return false;
  z.hasDst_ = true;
  // Without an explicit daylight offset, daylight time is one hour ahead of standard: for
  // "EST5EDT" that is -14400.
  z.dstOffset_ = z.stdOffset_ + 3600;
  if (!s.empty() && s[0] != ',') {
    int64_t dstWest = 0;
    if (!parseClock(s, dstWest, 24)) return false;
    z.dstOffset_ = static_cast<int>(-dstWest);
  }
  // Once a daylight name is present, both a start date and an end date are required; any text left
  // after the end date makes the check at the return fail.
  for (Date* d : {&z.start_, &z.end_}) {
    if (s.empty() || s[0] != ',') return false;
    s.remove_prefix(1);
    if (!s.empty() && s[0] == 'M') {
      s.remove_prefix(1);
      d->kind = 'M';
      if (!parseNumber(s, d->month, 1, 12) || s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
      if (!parseNumber(s, d->week, 1, 5) || s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
      if (!parseNumber(s, d->weekday, 0, 6)) return false;
    } else if (!s.empty() && s[0] == 'J') {
      s.remove_prefix(1);
      d->kind = 'J';
      if (!parseNumber(s, d->day, 1, 365)) return false;
    } else {
      d->kind = 'D';
      if (!parseNumber(s, d->day, 0, 365)) return false;
    }
    // The default is 02:00 local time, used when no "/time" follows.
    d->time = 7200;
    if (!s.empty() && s[0] == '/') {
      s.remove_prefix(1);
      if (!parseClock(s, d->time, 167)) return false;
    }
  }
  return s.empty();
}

int ZoneFile::offsetAt(int64_t t) const {
  // Before the first transition the type-0 offset applies. With no transitions at all, a rule
  // (when present) governs every instant.
  if (transitions_.empty() || t < transitions_.front()) {
    if (transitions_.empty() && hasRule_) return ruleOffset(t);
    return offsetBefore_;
  }
  if (t >= transitions_.back() && hasRule_) return ruleOffset(t);
  // upper_bound finds the first transition after t, so the entry before it is the last change at
  // or before t: for transitions {100, 200} and t=150, the index is 1 - 1 = 0.
  const auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t);
  return offsetAfter_[static_cast<size_t>(it - transitions_.begin()) - 1];
}

int ZoneFile::ruleOffset(int64_t t) const {
  if (!hasDst_) return stdOffset_;
  using namespace std::chrono;
  // The year as standard time counts it; the changes of that year as instants.
  const auto localDays = floor<days>(sys_seconds{seconds{t + stdOffset_}});
  // Shifting by the standard offset puts the year boundary at local standard midnight, so a
  // late-December local instant counts in its local year, not the next UTC year.
  const int y = static_cast<int>(year_month_day{localDays}.year());
  const auto dayOf = [&](const Date& d) -> int64_t {
    switch (d.kind) {
      case 'J': {
        // 1 to 365, February 29 never counted.
        int64_t n = d.day - 1;
        // Jn never counts February 29, so in a leap year J60 becomes n = 60, which is March 1.
        if (leapYear(y) && d.day >= 60) ++n;
        return daysFromCivil(y, 1, 1) + n;
      }
      case 'D':
        // Dn counts from zero and includes February 29, so D0 is January 1.
        return daysFromCivil(y, 1, 1) + d.day;
      default: {
        // The d-th weekday (week 5: the last) of the month.
        const int64_t first = daysFromCivil(y, d.month, 1);
        const int firstWeekday = static_cast<int>(weekday{sys_days{days{first}}}.c_encoding());
        // M3.2.0 in 2024: March 1 is a Friday (5), (0-5+7)%7 = 2 gives March 3, and one more week
        // gives March 10, the second Sunday.
        int64_t day = first + (d.weekday - firstWeekday + 7) % 7 + 7 * (d.week - 1);
        const int64_t nextMonth = d.month == 12 ? daysFromCivil(y + 1, 1, 1) : daysFromCivil(y, d.month + 1, 1);
        while (day >= nextMonth) day -= 7;
        return day;
      }
    }
  };
  // The start is given in standard time, the end in daylight time.
  const int64_t start = dayOf(start_) * 86400 + start_.time - stdOffset_;
  const int64_t end = dayOf(end_) * 86400 + end_.time - dstOffset_;
  // When start precedes end, daylight time is the span between them. Otherwise it wraps the year
  // end and covers everything outside [end, start).
  const bool dst = start < end ? (t >= start && t < end) : !(t >= end && t < start);
  return dst ? dstOffset_ : stdOffset_;
}

}  // namespace tl
