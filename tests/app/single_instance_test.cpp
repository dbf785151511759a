// Single instance on a data directory: the lock, the socket between a
// second start and the running one, and what a crash leaves behind. Two
// claims in one process stand for two starts (each holds its own lock file
// description). The real second start is driven in station_process_test.cpp.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>

#include "platform/single_instance.hpp"
#include "support/common/temp_dir.hpp"

namespace gate::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A socket file left behind as a crashed station leaves it: bound, never
// listened on again, not removed.
void leave_stale_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(path));
}

// Claims the directory as the running station and answers second starts,
// then claims it again as a second start and reports; the running side's
// message is returned.
InstanceMessage second_start_reports(const fs::path& dir) {
  auto running = SingleInstance::claim(dir);
  EXPECT_TRUE(running && (*running)->primary());
  std::promise<InstanceMessage> received;
  (*running)->serve([&](const InstanceMessage& m) { received.set_value(m); });

  auto second = SingleInstance::claim(dir);
  EXPECT_TRUE(second);
  EXPECT_FALSE((*second)->primary());
  EXPECT_EQ((*second)->running_pid(), ::getpid());
  EXPECT_TRUE((*second)->notify(InstanceMessage{{"--headless", "x"}, "/tmp/somewhere"}, milliseconds(5000)));
  auto future = received.get_future();
  EXPECT_EQ(future.wait_for(milliseconds(0)), std::future_status::ready);  // answered only after the callback
  return future.get();
}

TEST(SingleInstance, SecondStartHandsItsArgumentsToTheRunningOne) {
  TempDir dir;
  const auto message = second_start_reports(dir.path());
  EXPECT_EQ(message.args, (std::vector<std::string>{"--headless", "x"}));
  EXPECT_EQ(message.cwd, "/tmp/somewhere");
  // The running station went away in an orderly way: nothing is left.
  EXPECT_FALSE(fs::exists(dir.path() / "instance.sock"));
  auto next = SingleInstance::claim(dir.path());
  ASSERT_TRUE(next);
  EXPECT_TRUE((*next)->primary());
}

TEST(SingleInstance, StaleSocketOfACrashedStationDoesNotBlockTheNextStart) {
  TempDir dir;
  leave_stale_socket(dir.path() / "instance.sock");
  write_text(dir.path() / "instance.lock", "999999\n");
  EXPECT_EQ(second_start_reports(dir.path()).args.size(), 2u);
}

TEST(SingleInstance, DirectoryPathTooLongForASocketAddress) {
  TempDir dir;
  const fs::path deep = dir.path() / std::string(120, 'd');
  fs::create_directories(deep);
  EXPECT_EQ(second_start_reports(deep).cwd, "/tmp/somewhere");
}

TEST(SingleInstance, RunningStationThatDoesNotAnswerIsReportedAfterTheTimeout) {
  TempDir dir;
  auto running = SingleInstance::claim(dir.path());
  ASSERT_TRUE(running && (*running)->primary());  // never serves
  auto second = SingleInstance::claim(dir.path());
  ASSERT_TRUE(second);
  ASSERT_FALSE((*second)->primary());
  EXPECT_FALSE((*second)->notify(InstanceMessage{{}, "/"}, milliseconds(300)));
}

}  // namespace
}  // namespace gate::test
