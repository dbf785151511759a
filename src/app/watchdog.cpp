/*
 * Keeps the station running with a second process of the same executable. The station clears the
 * clean-exit marker and starts that process, which polls until the station is gone and then reads
 * the marker to tell an orderly exit from a crash. After a crash it merges the restart window on
 * disk with the one carried in the environment, counts one more relaunch, waits, and starts the
 * station once. Time, process and launch calls of the watchdog go through WatchdogSystem, while
 * the marker, record and log are reached directly on disk. The extra environment entries must be
 * set before the watchdog is spawned.
 */
#include "app/watchdog.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

fs::path marker_path(const fs::path& sync_dir) { return sync_dir / std::string(kCleanExitMarkerName); }
fs::path record_path(const fs::path& sync_dir) { return sync_dir / std::string(kRestartRecordName); }

// The time is a parameter so that the watchdog stamps lines with the clock of its WatchdogSystem,
// while the station uses the real one. The line is built whole and appended in one call, because
// both processes write to this log.
void append_line(const fs::path& sync_dir, std::int64_t unix_seconds, std::string_view message) {
  const fs::path logs = sync_dir / "logs";
  if (!create_private_dir(logs)) return;
  std::string line = format_rfc3339_utc_seconds(unix_seconds);
  line += ' ';
  line += message;
  line += '\n';
  (void)append_file(logs / std::string(kWatchdogLogName), line);
}

std::int64_t system_unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Decimal numbers as the record and the command line write them: digits
// only after an optional sign ("+" always, "-" for signed values), nothing
// around them, no overflow.
template <class Int>
std::optional<Int> parse_decimal(std::string_view word) {
  // std::from_chars does not accept a plus sign, so it is taken off by hand; the check after it
  // keeps "+-5" from being read as -5.
  if (!word.empty() && word.front() == '+') {
    word.remove_prefix(1);
    if (!word.empty() && word.front() == '-') return std::nullopt;
  }
  if (word.empty()) return std::nullopt;
  Int value{};
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Stopping before the end means trailing characters, so "12x" is refused rather than read as 12.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// The words of a text separated by Unicode white space.
std::vector<std::string_view> split_words(std::string_view text) {
  // The words are views into the text and must not outlive it.
  std::vector<std::string_view> words;
  // npos means that the scan is between words; otherwise this is the byte offset where the current
  // word began.
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 1;
    bool valid = true;
    const char32_t cp = decode_utf8(text, pos, length, valid);
    if (is_unicode_whitespace(cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += length;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// The window recorded by earlier relaunches, when the record is readable
// and both of its first two words are valid.
struct RestartWindow {
  // Unix seconds of the crash that opened the window; later relaunches in it keep this value.
  std::int64_t start = 0;
  // Relaunches already charged to the window.
  std::uint32_t count = 0;
};

// "1000 3\n" gives start 1000 and count 3. Words after the second are ignored, while "1000" alone
// or "1000 -3" gives none, which the caller treats as no history.
std::optional<RestartWindow> parse_restart_window(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const auto words = split_words(text);
  if (words.size() < 2) return std::nullopt;
  const auto start = parse_decimal<std::int64_t>(words[0]);
  const auto count = parse_decimal<std::uint32_t>(words[1]);
  if (!start || !count) return std::nullopt;
  return RestartWindow{*start, *count};
}

std::optional<RestartWindow> read_restart_record(const fs::path& sync_dir) {
  auto text = read_file(record_path(sync_dir));
  if (!text) return std::nullopt;
  return parse_restart_window(*text);
}

// The record on the disk and the window carried from the last relaunch: the
// later window, and of one window the higher count (a record that could not
// be rewritten lags behind the carried count).
std::optional<RestartWindow> latest_window(const std::optional<RestartWindow>& a,
                                           const std::optional<RestartWindow>& b) {
  if (!a) return b;
  if (!b) return a;
  // A disk record of 1000/2 and a carried 1000/3 give 1000/3; a disk record of 1300/1 beats a
  // carried 1000/5 because its window is later.
  if (a->start != b->start) return a->start > b->start ? a : b;
  return a->count >= b->count ? a : b;
}

class RealWatchdogSystem final : public WatchdogSystem {
 public:
  void follow(std::uint32_t pid) override {
    // An id above INT_MAX does not fit the int handed on, so -1 is passed instead of a wrapped
    // number.
    watch_ = std::make_unique<ProcessWatch>(pid > static_cast<std::uint32_t>(INT_MAX) ? -1 : static_cast<int>(pid));
  }
  bool followed_running() override { return watch_ && watch_->running(); }
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  std::int64_t unix_now() override { return system_unix_now(); }
  Expected<fs::path> current_executable() override { return gate::current_executable(); }
  std::optional<std::string> carried_restarts() override {
    const char* value = std::getenv(kCarriedRestartsVariable);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
  Expected<int> start_station(const fs::path& executable, const std::string& restarts) override {
    // The station inherits the watchdog's environment, with the carried count.
    return spawn_self(executable, {},
                      SpawnOptions{.extra_environment = {std::string(kCarriedRestartsVariable) + "=" + restarts}});
  }

 private:
  std::unique_ptr<ProcessWatch> watch_;
};

}  // namespace

WatchdogTiming watchdog_timing() {
  WatchdogTiming timing;
#ifdef GATE_TEST_HOOKS
  if (const char* value = std::getenv("GATE_TEST_WATCHDOG_TIMING")) {
    const std::string_view text(value);
    const auto comma = text.find(',');
    if (comma != std::string_view::npos) {
      const auto check = parse_decimal<std::uint32_t>(text.substr(0, comma));
      const auto delay = parse_decimal<std::uint32_t>(text.substr(comma + 1));
      // Both numbers must parse or both defaults stay; "50,100" sets 50 ms and 100 ms. The window
      // length and the relaunch limit are not affected.
      if (check && delay) {
        timing.check_interval = std::chrono::milliseconds(*check);
        timing.relaunch_delay = std::chrono::milliseconds(*delay);
      }
    }
  }
#endif
  return timing;
}


void append_watchdog_log(const fs::path& sync_dir, std::string_view message) {
  append_line(sync_dir, system_unix_now(), message);
}

namespace {

std::mutex g_watchdog_environment_mutex;
std::vector<std::string> g_watchdog_environment;

}  // namespace

void set_watchdog_environment(std::vector<std::string> entries) {
  std::lock_guard lock(g_watchdog_environment_mutex);
  // Replaces the whole list; entries from an earlier call are not kept.
  g_watchdog_environment = std::move(entries);
}

void spawn_watchdog(const fs::path& sync_dir) {
  std::error_code ec;
  // This has to come before the spawn: a marker left by the previous run would make the new
  // watchdog take a crash for an orderly exit. A marker that does not exist is no error.
  fs::remove(marker_path(sync_dir), ec);
  const auto exe = current_executable();
  if (!exe) {
    append_watchdog_log(sync_dir, "spawn: current_exe tidak diketahui; tanpa pengawas");
    return;
  }
  std::vector<std::string> environment;
  {
    // Copied under the lock so that the process is started without holding it.
    std::lock_guard lock(g_watchdog_environment_mutex);
    environment = g_watchdog_environment;
  }
  // A session of its own: Ctrl+C or a hang-up in the station's terminal must
  // not take the watchdog down with the station.
  const auto pid = spawn_self(*exe, {std::string(kWatchdogFlag), std::to_string(::getpid()), sync_dir.string()},
                              SpawnOptions{.new_session = true, .detach_stdio = true, .extra_environment = environment});
  if (!pid) {
    append_watchdog_log(sync_dir, "spawn pengawas gagal: " + pid.error());
    return;
  }
  append_watchdog_log(sync_dir, "pengawas berjalan (pid " + std::to_string(*pid) + ")");
}

void run_watchdog(std::span<const std::string> args) {
  RealWatchdogSystem system;
  run_watchdog(args, system, watchdog_timing());
}

void run_watchdog(std::span<const std::string> args, WatchdogSystem& system, const WatchdogTiming& timing) {
  if (args.size() < 2) return;
  const auto pid = parse_decimal<std::uint32_t>(args[0]);
  if (!pid) return;
  const fs::path sync_dir = args[1];
  const std::string who = "pid " + std::to_string(*pid);
  auto log = [&](std::string_view message) { append_line(sync_dir, system.unix_now(), message); };
  auto marker_present = [&] {
    std::error_code ec;
    // The link itself is examined, so a dangling link counts as present. A status error counts as
    // absent, which leads towards a relaunch.
    return fs::symlink_status(marker_path(sync_dir), ec).type() != fs::file_type::not_found && !ec;
  };

  system.follow(*pid);
  // The wait comes before the first check, so the end of the station is noticed up to about one
  // interval late, 2 seconds by default.
  do {
    system.sleep(timing.check_interval);
  } while (system.followed_running());

  if (marker_present()) {
    log(who + " keluar dengan wajar; pengawas selesai");
    return;
  }

  const std::int64_t now = system.unix_now();
  // The fresh window starts at this crash with nothing charged; it stands unless a recorded window
  // still covers now.
  RestartWindow window{now, 0};
  std::optional<RestartWindow> carried;
  if (const auto text = system.carried_restarts()) carried = parse_restart_window(*text);
  if (const auto recorded = latest_window(read_restart_record(sync_dir), carried)) {
    // A window start later than now counts as inside the window; an earlier
    // one is compared without overflow, however far back it lies.
    const bool inside = recorded->start > now || static_cast<std::uint64_t>(now) -
                                                         static_cast<std::uint64_t>(recorded->start) <
                                                     static_cast<std::uint64_t>(timing.window_seconds);
    // With start 1000 and a 300-second window, now 1299 is inside and 1300 is not. Outside, the
    // old count is dropped.
    if (inside) {
      // With the limit of 5, a count of 4 still allows a relaunch and is written as 5; the next
      // crash in the window stops here and leaves the record unchanged.
      if (recorded->count >= timing.max_relaunches) {
        log(who + " mati tidak wajar, tetapi sudah 5 kali dalam 5 menit — menyerah agar mesin bisa diperiksa");
        return;
      }
      window = *recorded;
    }
  }
  // Charged before the wait and the launch, so a launch that fails still uses up one relaunch. A
  // window of 1000/2 becomes "1000 3".
  const std::string record = std::to_string(window.start) + " " + std::to_string(std::uint64_t{window.count} + 1);
  if (auto st = write_file_atomic(record_path(sync_dir), record + "\n"); !st) {
    log("jatah restart gagal dicatat (" + st.error() +
        "); hitungan dibawa ke proses berikutnya, relaunch tetap dibatasi 5 kali dalam 5 menit");
  }

  log(who + " mati tidak wajar; menjalankan ulang dalam 3s");
  system.sleep(timing.relaunch_delay);
  // The marker is looked at again after the delay, so one that appeared meanwhile still cancels
  // the relaunch; the count already recorded stays.
  if (marker_present()) {
    log("penanda keluar-wajar muncul terlambat; pengawas selesai");
    return;
  }

  const auto exe = system.current_executable();
  if (!exe) {
    log("relaunch: current_exe tidak diketahui");
    return;
  }
  // The station gets the same text that was meant for the disk, so its own watchdog can continue
  // the count even when the write failed.
  const auto started = system.start_station(*exe, record);
  if (!started) {
    log("relaunch gagal: " + started.error());
    return;
  }
  log("aplikasi dijalankan ulang (pid " + std::to_string(*started) + ")");
}

}  // namespace gate
