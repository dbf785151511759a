#pragma once
// What starts sync passes: the poll loop (a dedicated thread for the life of
// the process), the one-shot pass after a saved configuration change, the
// command sync_now and the binding reset. The bodies the bridge and the
// start-up call are declared in sync/commands.hpp; this header holds what
// they are built from.
//
// The poll loop runs a pass, then sleeps: the poll interval while no pass
// has failed, else interval x 2^min(F, 6) (saturating) but at most 900 s, F
// being the consecutive failures the passes left in the sync state; 60 s
// when the configuration cannot be read, no back-off when the sync-state
// lock is poisoned; plus a random 0-4999 ms. Only one thing shortens a
// sleep: when the last pass met a full disk (a checkout refused or cut
// short for room, a repair of the working tree that could not run), the
// next pass starts as soon as the disk has room for it (room_wait.hpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace gate {

struct AppState;

inline constexpr std::uint64_t kPollFallbackIntervalSeconds = 60;
inline constexpr std::uint32_t kPollMaxBackoffExponent = 6;
inline constexpr std::uint64_t kPollBackoffCeilingSeconds = 900;
inline constexpr std::uint64_t kPollJitterSpanMs = 5000;

// The wait before jitter. `interval_seconds`: none when the configuration
// cannot be read; `failures`: none when the sync-state lock is poisoned.
std::chrono::seconds poll_wait(std::optional<std::uint64_t> interval_seconds, std::optional<std::uint32_t> failures);

// A random 0-4999 ms, from the source of UUID v4 generation.
std::chrono::milliseconds poll_jitter();

// The wait the loop sleeps after a pass, read from the shared state: the
// configured interval and the failure count, with jitter.
std::chrono::milliseconds next_poll_sleep(const AppState& app);

// The poll loop. `sleep` sleeps the given time and answers whether the loop
// goes on; the thread of spawn_sync_loop sleeps for real and never stops.
void run_sync_poll_loop(const AppState& app, const std::function<bool(std::chrono::milliseconds)>& sleep);

// One pass with the trigger "scheduled"; the result is dropped.
void run_sync_once(const AppState& app);

}  // namespace gate
