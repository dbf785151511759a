#pragma once
// Wall-clock helpers. Times in records are Unix seconds as doubles.
#include <chrono>
#include <cstdint>
#include <string>

namespace gate {

// Seconds since 1970 with the nanoseconds as a fraction; 0 when the clock
// stands before 1970.
double unix_now_seconds();
double to_unix_seconds(std::chrono::system_clock::time_point t);

// "YYYY-MM-DDTHH:MM:SSZ", whole seconds, UTC.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);
std::string format_rfc3339_utc_seconds(std::int64_t unix_seconds);

// Local time as "YYYY-mm-dd HH:MM:SS" and "YYYYmmdd-HHMMSS" (for file names).
std::string format_local_datetime(double unix_seconds);
std::string format_local_compact(double unix_seconds);

}  // namespace gate
