// The poll loop's waits, its jitter, one short real-time run of the loop and
// the one-shot pass.
#include "sync/sync_triggers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "platform/disk_space.hpp"
#include "sync/commands.hpp"
#include "sync/room_wait.hpp"
#include "pass_fixture.hpp"

namespace gate {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(PollWait, BackOffTable) {
  constexpr auto kHuge = std::numeric_limits<std::uint64_t>::max() / 4;
  struct Case {
    std::optional<std::uint64_t> interval;  // none: configuration unreadable
    std::optional<std::uint32_t> failures;  // none: sync-state lock poisoned
    std::uint64_t wait;
  };
  const Case cases[] = {
      {60, 0, 60},     {60, 1, 120},   {60, 2, 240},      {60, 3, 480},     {60, 4, 900},
      {60, 40, 900},   {10, 6, 640},   {10, 9, 640},      {3600, 0, 3600},  {3600, 1, 900},
      {451, 1, 900},   {450, 1, 900},  {449, 1, 898},     {std::nullopt, 0, 60},
      {std::nullopt, 2, 240},          {60, std::nullopt, 60},              {kHuge, 6, 900},
      {kHuge, 0, kHuge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval.value_or(0) << " s, " << c.failures.value_or(0) << " failures");
    EXPECT_EQ(poll_wait(c.interval, c.failures), seconds(c.wait));
  }
}

TEST(PollWait, JitterStaysWithinFiveSeconds) {
  milliseconds low{5000}, high{0};
  for (int i = 0; i < 5000; ++i) {
    const milliseconds j = poll_jitter();
    low = std::min(low, j);
    high = std::max(high, j);
  }
  EXPECT_GE(low.count(), 0);
  EXPECT_LE(high.count(), 4999);
  EXPECT_LT(low.count(), 250) << "the whole span is used";
  EXPECT_GT(high.count(), 4750);

  // The loop reads the interval and the failure count from the shared state.
  SyncConfig config;
  config.poll_interval_seconds = 120;
  AppState app = make_app_state(config);
  (*app.sync_state->lock())->consecutive_failures = 2;
  const milliseconds wait = next_poll_sleep(app);
  EXPECT_GE(wait, seconds(480));
  EXPECT_LE(wait, seconds(480) + milliseconds(4999));
  app.sync_state->lock()->poison();
  EXPECT_LE(next_poll_sleep(app), seconds(120) + milliseconds(4999)) << "a poisoned state gives no back-off";
  app.config->lock()->poison();
  EXPECT_GE(next_poll_sleep(app), seconds(60));
  EXPECT_LE(next_poll_sleep(app), seconds(60) + milliseconds(4999));
}

// A pass that met a full disk leaves a shortage noted; the poll loop's
// sleep ends as soon as the disk has the room (what the refused checkout
// needs, or, when that is unknown, a megabyte more than it had), not after
// the hour it was asked to sleep.
TEST(RoomWait, ASleepEndsOnceTheDiskHasRoomAgain) {
  test::TempDir dir;
  std::atomic<std::uint64_t> free_bytes{1 << 20};
  set_disk_space_probe([&](const std::filesystem::path&) { return std::optional<std::uint64_t>(free_bytes.load()); });
  struct Case {
    std::optional<RoomNeed> need;
    std::uint64_t short_of, enough;  // free bytes that do not do, and that do
  };
  const Case cases[] = {
      {RoomNeed{64 << 20, std::nullopt}, (64 << 20) - 1, 64 << 20},
      {std::nullopt, (2 << 20) - 1, 2 << 20},
  };
  for (const auto& c : cases) {
    free_bytes = 1 << 20;
    note_room_shortage(dir.path(), c.need);
    free_bytes = c.short_of;
    EXPECT_FALSE(room_returned());
    std::thread sleeper([] { sleep_watching_room(std::chrono::hours(1)); });
    free_bytes = c.enough;
    sleeper.join();
    EXPECT_TRUE(room_returned());
    clear_room_shortage();
    EXPECT_FALSE(room_returned()) << "nothing noted, nothing to wait for";
  }
  set_disk_space_probe(nullptr);
}

using Triggers = test::SyncPassTest;

// The loop for real, with its sleeps shortened a hundredfold: a pass at
// once, then one after every sleep, until the sleep says stop.
TEST_F(Triggers, PollLoopRunsAPassAtOnceAndAfterEachSleep) {
  publish(test::small_files("rev-a"));
  (*app.config->lock())->poll_interval_seconds = 1;
  std::vector<milliseconds> waits;
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> first_pass;
  on_status = [&](const nlohmann::ordered_json&) {
    if (!first_pass) first_pass = std::chrono::steady_clock::now() - started;
  };
  std::thread loop([&] {
    run_sync_poll_loop(app, [&](milliseconds wait) {
      waits.push_back(wait);
      std::this_thread::sleep_for(wait / 100);
      return waits.size() < 3;
    });
  });
  loop.join();
  on_status = nullptr;
  EXPECT_EQ(status_count(), 6u) << "three passes";
  ASSERT_TRUE(first_pass);
  EXPECT_LT(*first_pass, seconds(30)) << "no initial delay";
  for (const auto& w : waits) {
    EXPECT_GE(w, seconds(1));
    EXPECT_LE(w, seconds(1) + milliseconds(4999));
  }
  EXPECT_EQ(shared_state().last_result, "already-current");
  EXPECT_EQ(journal().size(), 1u);
}

TEST_F(Triggers, OneShotPassRunsOnItsOwnThread) {
  publish(test::small_files("rev-a"));
  spawn_sync_once(app);
  ASSERT_TRUE(wait_for_statuses(2));
  EXPECT_EQ(statuses[1]["last_result"], "activated");
  EXPECT_EQ(statuses[1]["syncing"], false);
}

}  // namespace
}  // namespace gate
