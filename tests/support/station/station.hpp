#pragma once
// The real gate-station executable in tests: a private home for it, starting
// it, and ending every process it leads to.
//
//   StationHome home;                      // HOME, XDG_DATA_HOME, XDG_CONFIG_HOME
//   ProcessSweeper sweeper;                // ends every descendant at scope end
//   Station station = Station::start(home, {"--headless"});
//   ASSERT_TRUE(wait_for_watchdog_started(home, 1));
//   station.signal(SIGTERM);
//   EXPECT_EQ(station.wait_exit(std::chrono::seconds(10)), 0);
//
// A station's watchdog and any station a watchdog starts again are not
// children of the test, but the sweeper makes the test process their
// subreaper: whatever the station leaves behind stays below the test and is
// ended by its pid, also when the test fails.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/common/temp_dir.hpp"
#include "support/common/hang_bound.hpp"

namespace gate::test {

// The path of the gate-station executable under test.
std::filesystem::path station_executable();

// A private home: HOME, XDG_DATA_HOME and XDG_CONFIG_HOME in a temporary
// folder, no display, and the watchdog's waits shortened (100 ms checks,
// 300 ms relaunch delay).
class StationHome {
 public:
  StationHome();

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path data_home() const { return dir_.path() / "data"; }
  std::filesystem::path config_home() const { return dir_.path() / "config"; }
  std::filesystem::path data_dir() const;     // data_home()/id.velastor.gate-desktop
  std::filesystem::path sync_dir() const;     // data_dir()/access-sync
  std::filesystem::path output_dir() const { return dir_.path() / "output"; }

  // Variables set (a value) or removed (none) for the station, on top of
  // the test process's environment.
  std::map<std::string, std::optional<std::string>> env;

 private:
  TempDir dir_;
};

class Station {
 public:
  // Starts gate-station with these arguments in `home`; `env` changes are
  // applied after the home's. Standard output and error go to files.
  static Station start(const StationHome& home, const std::vector<std::string>& args = {},
                       const std::map<std::string, std::optional<std::string>>& env = {});
  // The same with another copy of the executable.
  static Station start_program(const std::filesystem::path& executable, const StationHome& home,
                               const std::vector<std::string>& args = {},
                               const std::map<std::string, std::optional<std::string>>& env = {});
  // The same for a program that becomes the station (a script that ends by
  // exec'ing it): `command` is its whole argument vector, the program first.
  static Station start_command(const StationHome& home, const std::vector<std::string>& command,
                               const std::map<std::string, std::optional<std::string>>& env = {});

  int pid() const { return pid_; }
  // The exit status (128 + the signal's number for a process a signal
  // ended), or none when it still runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void signal(int sig) const;
  std::string out() const;
  std::string err() const;

 private:
  Station(int pid, std::filesystem::path out, std::filesystem::path err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  int pid_;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// Makes the test process the subreaper of everything it starts; at its end
// sends SIGKILL to every descendant (by pid) and collects them.
class ProcessSweeper {
 public:
  ProcessSweeper();
  ~ProcessSweeper();
  ProcessSweeper(const ProcessSweeper&) = delete;
  ProcessSweeper& operator=(const ProcessSweeper&) = delete;
};

// Whether a process with this id exists and has not ended (an ended process
// not collected yet counts as ended).
bool process_alive(int pid);
// Waits until the process has ended; false after the timeout.
bool wait_process_gone(int pid, std::chrono::milliseconds timeout);

// The signals a process blocks and ignores (bit n-1 for signal n), as
// /proc/<pid>/status gives them.
std::uint64_t blocked_signals(int pid);
std::uint64_t ignored_signals(int pid);

// A process's command line and its environment as it was when the process
// started (later changes of its own are not visible), as /proc gives them.
std::vector<std::string> process_cmdline(int pid);
std::map<std::string, std::string> process_environment_of(int pid);
// The files a process has mapped (its executable, the shared objects it
// loaded), from /proc/<pid>/maps, sorted, each once.
std::vector<std::string> mapped_files(int pid);
// Those of them that belong to the desktop window: the window module, GTK,
// WebKitGTK, JavaScriptCore and libsoup.
std::vector<std::string> window_libraries_mapped(int pid);

// Polls `condition` every 20 ms until it holds; false after the timeout.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = kHangBound);

// The lines of logs/watchdog.log without their time stamps.
std::vector<std::string> watchdog_log_messages(const StationHome& home);
// Waits until watchdog.log says "pengawas berjalan" `count` times: the
// count-th start-up has completed.
bool wait_for_watchdog_started(const StationHome& home, std::size_t count);
// The process id in the last watchdog.log message that begins with
// `prefix` and ends in "(pid N)".
std::optional<int> pid_in_watchdog_log(const StationHome& home, const std::string& prefix);

}  // namespace gate::test
