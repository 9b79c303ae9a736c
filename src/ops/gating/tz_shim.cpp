// A small shared library between the call window and the date/tz library, with a C
// interface. The executables load it on first use (see CaliforniaZone), so starting a
// process does not pay for loading the time-zone library; it lies beside them.
#include <date/tz.h>

#include <exception>

extern "C" {

// The zone named `name`, or null when the time-zone database has no such zone.
__attribute__((visibility("default"))) const void* tl_tz_locate(const char* name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The offset from UTC in force at `sysSeconds` (seconds since the epoch). Returns 0 on success.
__attribute__((visibility("default"))) int tl_tz_offset(const void* zone, long long sysSeconds, int* offset) {
  try {
    const auto* tz = static_cast<const date::time_zone*>(zone);
    *offset = static_cast<int>(tz->get_info(date::sys_seconds{std::chrono::seconds{sysSeconds}}).offset.count());
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

// The instant of the wall-clock time `localSeconds`; a skipped or repeated time takes the
// earlier instant. Returns 0 on success.
__attribute__((visibility("default"))) int tl_tz_to_sys(const void* zone, long long localSeconds, long long* sysSeconds) {
  try {
    const auto* tz = static_cast<const date::time_zone*>(zone);
    const auto sys = tz->to_sys(date::local_seconds{std::chrono::seconds{localSeconds}}, date::choose::earliest);
    *sysSeconds = sys.time_since_epoch().count();
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

}  // extern "C"
