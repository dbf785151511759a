// The watchdog's decisions after the watched station ends, on a system of
// the test's own: its clock, its sleeps and the processes it would start.
// The real processes are driven in station_process_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/watchdog.hpp"
#include "support/common/temp_dir.hpp"

namespace gate::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The fake clock stands still at this value, so window arithmetic in the tests is exact. kStamp
// below is the same instant as text; change the two together or the expected log lines stop
// matching.
constexpr std::int64_t kNow = 1'700'000'000;  // 2023-11-14T22:13:20Z
const std::string kStamp = "2023-11-14T22:13:20Z ";

// Fields such as polls_while_running, carried and start_result are the script a test sets before
// the run; followed, sleeps, started and started_with record what the watchdog did. sleep()
// returns at once, so a test sees the timing as a list of durations and spends no real time on it.
class FakeSystem final : public WatchdogSystem {
 public:
  std::size_t polls_while_running = 0;  // followed_running answers true this often
  std::optional<std::uint32_t> followed;
  std::vector<milliseconds> sleeps;
  // Runs inside the relaunch sleep, so a test can change the files between the watchdog's decision
  // to restart and its last look before starting.
  std::function<void()> on_relaunch_delay;
  Expected<fs::path> executable = fs::path("/opt/gate/gate-station");
  Expected<int> start_result = 4242;
  std::optional<std::string> carried;  // GATE_WATCHDOG_RESTARTS of the watched station
  std::vector<fs::path> started;
  std::vector<std::string> started_with;  // the window each start carries on

  void follow(std::uint32_t pid) override { followed = pid; }
  // Counts down and then answers false from there on: with 3 it says true, true, true, false. The
  // default of 0 means the station is already gone at the first look-up.
  bool followed_running() override {
    if (polls_while_running == 0) return false;
    --polls_while_running;
    return true;
  }
  void sleep(milliseconds duration) override {
    sleeps.push_back(duration);
    // The hook tells the relaunch delay from a poll by its length alone. That works because the
    // default timings differ, 3000 ms against 2000 ms.
    if (duration == WatchdogTiming{}.relaunch_delay && on_relaunch_delay) on_relaunch_delay();
  }
  std::int64_t unix_now() override { return kNow; }
  Expected<fs::path> current_executable() override { return executable; }
  std::optional<std::string> carried_restarts() override { return carried; }
  // Both arguments are recorded before the result is returned, so a start scripted to fail is
  // still listed in started.
  Expected<int> start_station(const fs::path& exe, const std::string& restarts) override {
    started.push_back(exe);
    started_with.push_back(restarts);
    return start_result;
  }
};

// googletest builds a new fixture for each test, so dir_ is fresh per test. Loops inside one test
// share it and have to remove what the previous round left.
class Watchdog : public ::testing::Test {
 protected:
  fs::path sync_dir() const { return dir_.path() / "access-sync"; }
  fs::path record() const { return sync_dir() / "watchdog-restarts"; }
  fs::path marker() const { return sync_dir() / "clean-exit"; }

  // Creates the sync directory first and replaces an empty argument list with pid 42 and that
  // directory. A test about missing arguments, or about nothing being created, therefore has to
  // call run_watchdog itself.
  void run(FakeSystem& system, std::vector<std::string> args = {}) {
    fs::create_directories(sync_dir());
    if (args.empty()) args = {"42", sync_dir().string()};
    run_watchdog(args, system, WatchdogTiming{});
  }

  // No log file gives an empty list, which tells "nothing logged" apart from a wrong line. Each
  // entry loses its newline, and the final newline adds no empty entry: "a\nb\n" gives two lines.
  std::vector<std::string> log_lines() const {
    const fs::path log = sync_dir() / "logs" / "watchdog.log";
    std::vector<std::string> out;
    if (!fs::exists(log)) return out;
    const std::string text = read_text(log);
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(Watchdog, ArgumentsItCannotUseEndItAtOnceWithoutWritingAnything) {
  const std::string dir = sync_dir().string();
  // 4294967296 is 2^32, one more than a 32-bit pid can hold. The other entries are a missing
  // argument, a sign without digits, a negative number, surrounding blanks and a hexadecimal form,
  // so the whole text has to be a plain decimal number.
  const std::vector<std::vector<std::string>> cases = {
      {},          {"42"},   {"abc", dir},   {"-5", dir},  {"4294967296", dir},
      {"", dir},   {"+", dir}, {" 42", dir}, {"42 ", dir}, {"0x2a", dir},
  };
  for (const auto& args : cases) {
    FakeSystem system;
    run_watchdog(args, system, WatchdogTiming{});
    EXPECT_FALSE(system.followed) << testing::PrintToString(args);
    EXPECT_TRUE(system.sleeps.empty());
  }
  // The directory was not created either, so a refused start leaves no log behind.
  EXPECT_FALSE(fs::exists(sync_dir()));

  FakeSystem system;
  system.start_result = 7;
  // The accepted edge: a leading plus, the largest 32-bit value, and a third argument that does
  // not matter.
  run_watchdog(std::vector<std::string>{"+4294967295", dir, "ignored"}, system, WatchdogTiming{});
  EXPECT_EQ(system.followed, 4294967295u);
}

TEST_F(Watchdog, OrderlyExitEndsQuietlyAfterPollingEveryTwoSeconds) {
  write_text(marker(), "clean\n");
  write_text(record(), "123 4\n");
  FakeSystem system;
  // Three true answers and then a false make four look-ups, hence the four sleeps expected below.
  system.polls_while_running = 3;
  run(system);

  EXPECT_EQ(system.followed, 42u);
  // The first look-up comes one interval after the start.
  EXPECT_EQ(system.sleeps, std::vector<milliseconds>(4, milliseconds(2000)));
  EXPECT_EQ(log_lines(), std::vector<std::string>{kStamp + "pid 42 keluar dengan wajar; pengawas selesai"});
  // An orderly exit does not count as a restart and does not clear the window either.
  EXPECT_EQ(read_text(record()), "123 4\n");
  EXPECT_TRUE(system.started.empty());
}

// The record holds the window's start in Unix seconds and the number of restarts in it. A usable
// record keeps its start and gains one; an unusable or outdated one is replaced by a window that
// starts now with count 1.
TEST_F(Watchdog, AbnormalExitRecordsTheRestartWindowAndRelaunches) {
  const std::string now = std::to_string(kNow);
  struct Case {
    std::optional<std::string> before;  // none: no record
    std::string after;
  };
  // The edge of the window is 300 s. A start of 1699999701 is 299 s old, so "4" becomes "5" under
  // the same start; one second older and the result is "1700000000 1". Words after the two numbers
  // are ignored. The lowest 64-bit start counts as long past, although subtracting it from kNow
  // would not fit in 64 bits.
  const std::vector<Case> cases = {
      {std::nullopt, now + " 1\n"},
      {"not numbers\n", now + " 1\n"},
      {"123\n", now + " 1\n"},
      {std::to_string(kNow - 10) + " 4294967296\n", now + " 1\n"},  // count beyond 32 bits
      {std::to_string(kNow - 10) + " 2 and more words\n", std::to_string(kNow - 10) + " 3\n"},
      {"+" + std::to_string(kNow - 10) + "\t+1", std::to_string(kNow - 10) + " 2\n"},
      {std::to_string(kNow - 299) + " 4\n", std::to_string(kNow - 299) + " 5\n"},
      {std::to_string(kNow - 300) + " 5\n", now + " 1\n"},  // the window has passed, whatever its count
      {std::to_string(kNow + 100) + " 3\n", std::to_string(kNow + 100) + " 4\n"},  // a start in the future
      {"-9223372036854775808 3\n", now + " 1\n"},
      {"\xff\xfe 1\n", now + " 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.value_or("(no record)"));
    // Clears the record and the log of the previous case; otherwise the "no record" case and the
    // exact list of log lines would depend on the order of the table.
    fs::remove_all(sync_dir());
    if (c.before) write_text(record(), *c.before);
    FakeSystem system;
    run(system);

    EXPECT_EQ(read_text(record()), c.after);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{kStamp + "pid 42 mati tidak wajar; menjalankan ulang dalam 3s",
                                                     kStamp + "aplikasi dijalankan ulang (pid 4242)"}));
    // The last sleep is the relaunch delay; the one before it is the single poll that found the
    // station gone.
    EXPECT_EQ(system.sleeps.back(), milliseconds(3000));
    EXPECT_EQ(system.started, std::vector<fs::path>{"/opt/gate/gate-station"});
  }
}

// Five restarts are allowed per window, so a stored 5 already stops the sixth, and a larger count
// such as 9 is treated alike. The record stays as it was, which leaves the window's start, and so
// its end, unmoved.
TEST_F(Watchdog, SixthAbnormalExitInOneWindowGivesUp) {
  for (const std::string count : {"5", "9"}) {
    const std::string before = std::to_string(kNow - 10) + " " + count + "\n";
    write_text(record(), before);
    fs::remove_all(sync_dir() / "logs");
    FakeSystem system;
    run(system);

    EXPECT_EQ(read_text(record()), before);
    EXPECT_EQ(log_lines(), std::vector<std::string>{kStamp +
                                                    "pid 42 mati tidak wajar, tetapi sudah 5 kali dalam 5 menit — "
                                                    "menyerah agar mesin bisa diperiksa"});
    EXPECT_TRUE(system.started.empty());
    EXPECT_EQ(system.sleeps.size(), 1u);  // no relaunch delay
  }
}

TEST_F(Watchdog, RecordThatCannotBeWrittenStillRelaunchesWithinTheLimit) {
  // A full disk: the record can be neither read nor written. Each relaunched
  // station hands the carried window to its next watchdog; the sixth crash
  // in the window gives up as with a record.
  fs::create_directories(record());
  std::optional<std::string> carried;
  for (int crash = 1; crash <= 6; ++crash) {
    SCOPED_TRACE(crash);
    fs::remove_all(sync_dir() / "logs");
    FakeSystem system;
    // Plays the part of the relaunched station's environment: what the previous round passed to
    // start_station comes back as the carried window.
    system.carried = carried;
    run(system);
    const auto lines = log_lines();
    if (crash == 6) {
      EXPECT_EQ(lines, std::vector<std::string>{kStamp +
                                                "pid 42 mati tidak wajar, tetapi sudah 5 kali dalam 5 menit — "
                                                "menyerah agar mesin bisa diperiksa"});
      EXPECT_TRUE(system.started.empty());
      break;
    }
    // The failed write, the announced restart and the relaunch. The text in brackets in the first
    // line comes from the system, so only what surrounds it is compared.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with(kStamp + "jatah restart gagal dicatat (")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(
        "); hitungan dibawa ke proses berikutnya, relaunch tetap dibatasi 5 kali dalam 5 menit"))
        << lines[0];
    EXPECT_EQ(lines[2], kStamp + "aplikasi dijalankan ulang (pid 4242)");
    ASSERT_EQ(system.started_with.size(), 1u);
    // The clock does not move, so the start stays kNow while the count climbs: the third crash
    // hands on "1700000000 3". After the fifth the carried count is 5, and the sixth round gives
    // up.
    EXPECT_EQ(system.started_with[0], std::to_string(kNow) + " " + std::to_string(crash));
    carried = system.started_with[0];
  }
}

TEST_F(Watchdog, CarriedWindowAndRecordCountTogether) {
  const std::string start = std::to_string(kNow - 10);
  struct Case {
    std::optional<std::string> record;
    std::optional<std::string> carried;
    std::string after;
  };
  // With equal starts the higher count is taken: 2 in the record and 4 carried give 4 + 1 = 5.
  // With different starts the later one is taken, even if its count is lower. The 300 s limit then
  // applies to the winner, and unreadable carried text counts as none.
  const std::vector<Case> cases = {
      // a record left behind by a write that failed lags the carried count
      {start + " 2\n", start + " 4", start + " 5\n"},
      {start + " 4\n", start + " 2", start + " 5\n"},
      // a later window wins; a window that has passed opens a new one
      {std::to_string(kNow - 400) + " 5\n", start + " 1", start + " 2\n"},
      {start + " 1\n", std::to_string(kNow - 400) + " 5", start + " 2\n"},
      {std::nullopt, std::to_string(kNow - 400) + " 5", std::to_string(kNow) + " 1\n"},
      {std::nullopt, "not a window", std::to_string(kNow) + " 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.value_or("(no record)") + " / " + c.carried.value_or("(nothing carried)"));
    fs::remove_all(sync_dir());
    if (c.record) write_text(record(), *c.record);
    FakeSystem system;
    system.carried = c.carried;
    run(system);
    EXPECT_EQ(read_text(record()), c.after);
    ASSERT_EQ(system.started_with.size(), 1u);
    // The new station receives the same window that went into the record, without the newline.
    EXPECT_EQ(system.started_with[0] + "\n", c.after);
  }
}

// The marker is looked for again after the delay, so a station that was slow to write it is not
// started a second time.
TEST_F(Watchdog, MarkerWrittenDuringTheDelayPreventsTheRelaunch) {
  FakeSystem system;
  system.on_relaunch_delay = [&] { write_text(marker(), "clean\n"); };
  run(system);

  EXPECT_EQ(log_lines(), (std::vector<std::string>{kStamp + "pid 42 mati tidak wajar; menjalankan ulang dalam 3s",
                                                   kStamp + "penanda keluar-wajar muncul terlambat; pengawas selesai"}));
  // The restart is counted before the delay, so it stays in the record although no station was
  // started.
  EXPECT_EQ(read_text(record()), std::to_string(kNow) + " 1\n");
  EXPECT_TRUE(system.started.empty());
}

TEST_F(Watchdog, RelaunchFailuresAreLoggedAndEndTheWatchdog) {
  struct Case {
    Expected<fs::path> executable;
    Expected<int> start_result;
    std::string line;
  };
  // An unknown executable path gives a fixed line that leaves out the reason; a failed start
  // appends its reason to the line.
  const std::vector<Case> cases = {
      {fail("no /proc"), 1, "relaunch: current_exe tidak diketahui"},
      {fs::path("/opt/gate/gate-station"), fail("No such file or directory"),
       "relaunch gagal: No such file or directory"},
  };
  for (const auto& c : cases) {
    fs::remove_all(sync_dir());
    FakeSystem system;
    system.executable = c.executable;
    system.start_result = c.start_result;
    run(system);
    const auto lines = log_lines();
    // The announcement and the failure, and nothing more: the watchdog does not try a second time.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], kStamp + c.line);
  }
}

}  // namespace
}  // namespace gate::test
