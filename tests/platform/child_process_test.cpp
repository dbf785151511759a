// A helper process stopped or hung where the station ends: the station's
// last step ends it, and never touches a helper already collected.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "platform/child_process.hpp"

namespace gate {
namespace {

TEST(ChildProcess, EndChildProcessesEndsAStoppedHelperAndSparesACollectedOne) {
  auto done = ChildProcess::start("/bin/sh", {"sh", "-c", "exit 0"});
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(done->wait(std::chrono::minutes(5)), 0);

  auto stopped = ChildProcess::start("/bin/sh", {"sh", "-c", "echo $$; kill -STOP $$; echo resumed"});
  ASSERT_TRUE(stopped) << stopped.error();
  std::string line;
  ASSERT_EQ(stopped->read_line(line, std::chrono::minutes(5)), ChildProcess::Read::Line);
  ASSERT_EQ(line, std::to_string(stopped->pid()));
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(stopped->pid()), &info, WSTOPPED | WNOWAIT), 0);

  end_child_processes();
  info = {};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(stopped->pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(info.si_code, CLD_KILLED);
  EXPECT_EQ(info.si_status, SIGKILL);
  EXPECT_EQ(stopped->wait(std::chrono::minutes(5)), 128 + SIGKILL);
}

}  // namespace
}  // namespace gate
