#pragma once
// How long a test waits for an event before it calls the wait hung. A test
// waits for the event itself (a file, a log line, a process's exit); this
// bound only ends a wait that would otherwise never end, so it is far above
// what a loaded or two-core machine takes.

#include <chrono>

namespace gate::test {

inline constexpr std::chrono::seconds kHangBound{120};

}  // namespace gate::test
