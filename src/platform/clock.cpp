/*
 * Converts between time points, Unix seconds and calendar text. The two RFC 3339 functions end in
 * one gmtime_r formatter for UTC, and the two local ones share a localtime_r helper.
 */
#include "platform/clock.hpp"

#include <cmath>
#include <ctime>

namespace gate {

double to_unix_seconds(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) return 0.0;
  // Seconds and remainder are converted apart because a present-day nanosecond count exceeds 2^53,
  // so a double could not hold it exactly before the division.
  const auto secs = ns / 1'000'000'000;
  const auto frac = ns % 1'000'000'000;
  return static_cast<double>(secs) + static_cast<double>(frac) / 1e9;
}

double unix_now_seconds() { return to_unix_seconds(std::chrono::system_clock::now()); }

std::string format_rfc3339_utc_seconds(std::int64_t unix_seconds) {
  const std::time_t tt = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t) {
  // duration_cast truncates toward zero, so a time before 1970 with a fraction needs one second
  // less: -0.5 s casts to 0 and becomes -1, giving 1969-12-31T23:59:59Z.
  return format_rfc3339_utc_seconds(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() -
      (t.time_since_epoch().count() < 0 &&
               std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()) != t.time_since_epoch()
           ? 1
           : 0));
}

namespace {
std::string format_local(double unix_seconds, const char* format) {
  const std::time_t tt = static_cast<std::time_t>(std::floor(unix_seconds));
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}
}  // namespace

std::string format_local_datetime(double unix_seconds) { return format_local(unix_seconds, "%Y-%m-%d %H:%M:%S"); }
std::string format_local_compact(double unix_seconds) { return format_local(unix_seconds, "%Y%m%d-%H%M%S"); }

}  // namespace gate
