#pragma once
// The watchdog: a second process of the station's executable, started with
// `--gate-watchdog <pid> <access-sync directory>` at the end of every
// start-up. It waits for the station to end. A station that ended in an
// orderly way has left the clean-exit marker, and the watchdog ends quietly;
// otherwise it starts the station again (no arguments, the same
// environment), at most 5 times within a 300-second window, and then gives
// up so that the machine can be examined. Each watchdog relaunches at most
// once: the relaunched station starts a watchdog of its own.
//
// Its files lie in the access-sync directory:
//   clean-exit         "clean\n", written at an orderly exit, removed when
//                      the next watchdog is started; only its presence counts
//   watchdog-restarts  "<window start, Unix seconds> <relaunches in it>\n",
//                      rewritten whole before each relaunch, never removed
//   logs/watchdog.log  "<UTC time> <message>\n" lines of the station (when
//                      it starts a watchdog) and of the watchdog; appended
//                      only, never rotated
// Nothing of the watchdog reaches the diagnostics log or the UI; failures to
// write the marker or the log are ignored.
//
// The restart window also travels with the relaunch, in the environment
// variable GATE_WATCHDOG_RESTARTS ("<start> <count>"): the relaunched
// station inherits it and hands it to its own watchdog. A record that
// cannot be written (a full disk) therefore no longer cancels the relaunch:
// the watchdog logs that and counts on with the window it carries, within
// the same 5 relaunches in 300 s; a crash on a full disk does not leave the
// gate down for good, nor restart it without end.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/exit_hook.hpp"
#include "platform/expected.hpp"

namespace gate {

inline constexpr std::string_view kWatchdogFlag = "--gate-watchdog";
inline constexpr std::string_view kRestartRecordName = "watchdog-restarts";
inline constexpr std::string_view kWatchdogLogName = "watchdog.log";
inline constexpr const char* kCarriedRestartsVariable = "GATE_WATCHDOG_RESTARTS";

struct WatchdogTiming {
  std::chrono::milliseconds check_interval{2000};
  std::chrono::milliseconds relaunch_delay{3000};
  std::int64_t window_seconds = 300;
  std::uint32_t max_relaunches = 5;
};

// The watchdog's constants. Test builds read GATE_TEST_WATCHDOG_TIMING
// ("<check interval ms>,<relaunch delay ms>") to shorten the two waits.
WatchdogTiming watchdog_timing();

// Appends one line stamped with the current time to logs/watchdog.log,
// creating the directory and the file; failures are ignored.
void append_watchdog_log(const std::filesystem::path& sync_dir, std::string_view message);

// "NAME=value" entries that the watchdog's environment carries on top of the
// station's (the transport choice and its token, which no other child of
// the station gets). Set once before the start-up.
void set_watchdog_environment(std::vector<std::string> entries);

// In the station: removes a stale marker and starts the watchdog in a
// session of its own, not waiting for it. Its outcome goes to watchdog.log.
void spawn_watchdog(const std::filesystem::path& sync_dir);

// What the watchdog needs of the system.
class WatchdogSystem {
 public:
  virtual ~WatchdogSystem() = default;
  // Starts following the process; called once, before the first wait.
  virtual void follow(std::uint32_t pid) = 0;
  // Whether the followed process still runs.
  virtual bool followed_running() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
  // Whole Unix seconds, UTC.
  virtual std::int64_t unix_now() = 0;
  virtual Expected<std::filesystem::path> current_executable() = 0;
  // The restart window the station was started with (the value of
  // GATE_WATCHDOG_RESTARTS), when it has one.
  virtual std::optional<std::string> carried_restarts() = 0;
  // Starts the station without arguments, GATE_WATCHDOG_RESTARTS set to
  // `restarts`; its process id.
  virtual Expected<int> start_station(const std::filesystem::path& executable, const std::string& restarts) = 0;
};

// The whole life of the watchdog process; `args` are the arguments after
// --gate-watchdog: the station's process id (unsigned 32-bit decimal, a
// leading "+" allowed) and the access-sync directory; further arguments are
// ignored. With fewer, or an id that is not such a number, it returns at
// once and writes nothing.
void run_watchdog(std::span<const std::string> args);
void run_watchdog(std::span<const std::string> args, WatchdogSystem& system, const WatchdogTiming& timing);

}  // namespace gate
