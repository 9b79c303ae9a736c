// A time zone read from its zone file (the TZif format of RFC 8536, as the system's zone
// database holds it): the UTC offset in force at any instant, from the file's transitions and,
// past the last of them, from the POSIX TZ rule at its end. No environment variable is read or
// written, unlike the C library's localtime, which takes its zone from TZ.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tl {

class ZoneFile {
 public:
  // Reads and parses the zone file at `path` (a regular file of at most 1 MiB). Fails with the
  // file's error, "not a regular file", or "not a time-zone file: %s" for a malformed one.
  static Result<ZoneFile> read(const std::string& path);
  // Parses the bytes of a zone file; fails with "not a time-zone file: %s".
  static Result<ZoneFile> parse(std::string_view bytes);

  // The UTC offset in seconds (east positive) in force at `unixSeconds`.
  int offsetAt(int64_t unixSeconds) const;

 private:
  struct Rule;  // the POSIX TZ rule at the file's end
  std::vector<int64_t> transitions_;
  std::vector<int> offsetAfter_;  // the offset from each transition on
  int offsetBefore_ = 0;          // before the first transition
  // The rule for instants past the last transition: standard and daylight offsets, and when
  // daylight time starts and ends (none: the zone keeps its standard offset).
  bool hasRule_ = false;
  int stdOffset_ = 0, dstOffset_ = 0;
  bool hasDst_ = false;
  struct Date {
    char kind = 'M';  // 'M' month.week.day, 'J' Julian day 1-365 without leap days, 'D' day 0-365
    int month = 0, week = 0, weekday = 0, day = 0;
    int64_t time = 7200;  // seconds after local midnight
  } start_, end_;
  int ruleOffset(int64_t unixSeconds) const;
  static bool parseRule(std::string_view rule, ZoneFile& z);
};

}  // namespace tl
