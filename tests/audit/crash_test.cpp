// A recording process killed at random moments loses nothing it reported as
// committed, and the ledger file stays intact.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <string>

#include "audit/audit_store.hpp"
#include "audit/recording.hpp"
#include "ledger_fixture.hpp"

namespace gate::test {
namespace {

// The child: records check-ins in a loop and writes each committed scan id
// as one line to the pipe. Never returns.
[[noreturn]] void record_until_killed(const std::filesystem::path& db, int round, int fd) {
  // The store is opened after the fork because a SQLite connection must not be carried into a
  // child. Failures leave through _exit, which skips the exit handlers and stdio buffers inherited
  // from the test process, and each step has its own code for the parent to print.
  auto store = open_audit_db(db, "dev-crash");
  if (!store) _exit(2);
  for (int i = 0;; ++i) {
    // The round is part of the id because all rounds write to one ledger; without it, r0-5 and
    // r1-5 would be the same scan.
    const std::string scan_id = "r" + std::to_string(round) + "-" + std::to_string(i);
    DecisionSpec spec{.scan_id = scan_id, .peserta_id = "P" + std::to_string(i % 50)};
    if (!record_evaluation(**store, make_decision(spec), "sha256:c", std::string("rev"))) _exit(3);
    if (!record_scan_action(**store, scan_id, GateAction::CheckIn, false)) _exit(4);
    const std::string line = scan_id + "\n";
    // Written only after the commit returned, so an id in the pipe is a promise. The reverse does
    // not hold: a kill between commit and write leaves an event that nobody reported.
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(5);
  }
}

// Reads whatever the pipe holds until `deadline`; false at end of file.
bool read_lines(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline) {
  char chunk[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    // A negative timeout would make poll wait forever, so a passed deadline becomes 0. Data that
    // is already there is still read in that case.
    const int ready = poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready <= 0) return true;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

TEST(LedgerCrash, KilledRecorderLosesNoCommittedEvent) {
  TempDir dir;
  const auto db = dir / "access-gate.db";
  std::mt19937 random(std::random_device{}());
  std::set<std::string> reported;
  for (int round = 0; round < 6; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      record_until_killed(db, round, fds[1]);
    }
    // The parent must drop its copy of the write end, or read would never report end of file after
    // the child is gone.
    close(fds[1]);
    std::string buffer;
    // The random moment is counted from the child's first commit, so a slow
    // start (a loaded machine, sanitizers) still leaves commits to check.
    const auto first_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (buffer.find('\n') == std::string::npos && std::chrono::steady_clock::now() < first_deadline &&
           read_lines(fds[0], buffer, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
    }
    const auto run_for = std::chrono::milliseconds(std::uniform_int_distribution<int>(80, 400)(random));
    read_lines(fds[0], buffer, std::chrono::steady_clock::now() + run_for);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Killing a child that has already exited but was not yet waited for still succeeds, so this
    // check is what detects one that stopped by itself.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early with " << WEXITSTATUS(status);
    // Bytes written before the kill remain in the pipe. With the writer dead, this drains them and
    // ends.
    read_lines(fds[0], buffer, std::chrono::steady_clock::now());
    close(fds[0]);
    std::size_t start = 0;
    for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1)
      reported.insert(buffer.substr(start, end - start));
  }
  // With no reported ids the loop below would pass without checking anything.
  ASSERT_FALSE(reported.empty());
  RecordProperty("reported_events", static_cast<int>(reported.size()));

  auto store = open_audit_db(db, "dev-crash");
  ASSERT_TRUE(store.has_value()) << store.error();
  auto lock = (*store)->lock();
  auto& conn = lock->get();
  {
    auto check = conn.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check->step().value());
    EXPECT_EQ(check->text(0).value(), "ok");
  }
  // The event, the action on its scan row and the missing revocation must all hold together. A
  // count of 0 means something was lost, and 2 would mean it was stored twice.
  auto event = conn.prepare(
      "SELECT COUNT(*) FROM attendance_events e JOIN audit_log a ON a.scan_id = e.scan_id "
      "WHERE e.scan_id = ?1 AND a.action = 'check_in' AND e.revoked_at IS NULL");
  std::size_t missing = 0;
  for (const auto& scan_id : reported) {
    // SQLite refuses to bind a statement that has been stepped and not reset.
    event->reset();
    ASSERT_TRUE(event->bind(1, scan_id).has_value());
    ASSERT_TRUE(event->step().value());
    if (event->int64(0).value() != 1) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << reported.size() << " reported events";
  // Presence agrees with the stored events.
  auto presence = conn.prepare("SELECT SUM(check_in_count) FROM participant_state");
  ASSERT_TRUE(presence->step().value());
  auto events = conn.prepare("SELECT COUNT(*) FROM attendance_events");
  ASSERT_TRUE(events->step().value());
  // Compares all events, unreported ones included, so a kill must not separate an event from its
  // presence update.
  EXPECT_EQ(presence->int64(0).value(), events->int64(0).value());
}

}  // namespace
}  // namespace gate::test
