/*
 * Exercises the coroutine runtime through real threads: tasks are spawned, hand blocking work to a
 * separate pool, and pass their value or exception back through a future that the test waits on.
 * Further tests cover timed sleeps, shutdown with a task still waiting, and the shared
 * process-wide instance. Most tests build a Runtime of their own, so its destruction at the end of
 * the scope is part of what runs.
 */
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <stdexcept>

namespace gate {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, TasksAwaitBlockingWorkOnOtherThreads) {
  Runtime rt(Runtime::Options{1, 2});
  auto future = rt.spawn([pool = rt.blocking_executor()]() -> asio::awaitable<std::pair<bool, int>> {
    const auto task_thread = std::this_thread::get_id();
    // The lambda runs on the pool, so the id it returns is the worker's; the task compares it with
    // the id it took before suspending.
    const auto worker_thread = co_await run_blocking(pool, [] { return std::this_thread::get_id(); });
    const int value = co_await run_blocking(pool, [] { return 41 + 1; });
    co_return std::pair{task_thread != worker_thread, value};
  });
  const auto [different, value] = future.get();
  EXPECT_TRUE(different);
  EXPECT_EQ(value, 42);

  EXPECT_EQ(rt.spawn_blocking([] { return std::string("blok"); }).get(), "blok");
}

asio::awaitable<std::string> await_owning_work(asio::thread_pool::executor_type pool,
                                               std::function<std::string()> work) {
  // Both parameters are by value and so live in the coroutine frame, which keeps the callable
  // alive until the awaited work has finished.
  co_return co_await run_blocking(pool, work);
}

TEST(Runtime, BlockingWorkMayOwnWhatItCaptures) {
  // A callable that owns heap memory (a command's bound arguments) is
  // destroyed exactly once.
  Runtime rt(Runtime::Options{1, 1});
  // 64 characters are too long for the usual in-object string buffer, so the capture owns heap
  // memory and a second destruction would free it twice.
  std::function<std::string()> work = [text = std::string(64, 'x')] { return text + "!"; };
  auto future = asio::co_spawn(rt.executor(), await_owning_work(rt.blocking_executor(), work), asio::use_future);
  EXPECT_EQ(future.get(), std::string(64, 'x') + "!");
}

TEST(Runtime, ExceptionsReachTheAwaiter) {
  Runtime rt(Runtime::Options{1, 1});
  auto future = rt.spawn([pool = rt.blocking_executor()]() -> asio::awaitable<int> {
    // The throw happens on a pool thread, resurfaces at this co_await, leaves the task and is
    // rethrown by future.get().
    co_return co_await run_blocking(pool, []() -> int { throw std::runtime_error("gagal"); });
  });
  EXPECT_THROW(future.get(), std::runtime_error);
  // The runtime keeps serving after a failed task.
  auto again = rt.spawn([]() -> asio::awaitable<int> { co_return 7; });
  EXPECT_EQ(again.get(), 7);
}

TEST(Runtime, TimerSleepsHoldNoThreadAndStopEndsWaitingTasks) {
  std::atomic<int> woke{0};
  const auto start = std::chrono::steady_clock::now();
  {
    // Declared after woke and in an inner scope: the tasks hold a reference to woke, and the
    // runtime must be gone before the elapsed time is checked.
    Runtime rt(Runtime::Options{1, 1});
    // Many sleeping tasks on one thread: sleeping does not block the thread.
    for (int i = 0; i < 50; ++i) {
      rt.spawn_detached([&woke]() -> asio::awaitable<void> {
        SteadyLoopClock clock;
        if (co_await clock.sleep(100ms)) ++woke;
      });
    }
    // One task that would sleep for an hour.
    rt.spawn_detached([]() -> asio::awaitable<void> { co_await sleep_for(std::chrono::hours(1)); });
    auto probe = rt.spawn([]() -> asio::awaitable<int> {
      // Sleeps 200 ms longer than the 50 counting tasks, so they have woken by the time the probe
      // returns. Sleeps run one after another would need 50 x 100 ms = 5 s.
      co_await sleep_for(300ms);
      co_return 1;
    });
    EXPECT_EQ(probe.get(), 1);
    EXPECT_EQ(woke.load(), 50);
  }
  // Ending the runtime did not wait for the hour-long sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(30));
}

TEST(Runtime, ProcessWideRuntimeIsOne) {
  EXPECT_EQ(&runtime(), &runtime());
  EXPECT_EQ(runtime().spawn([]() -> asio::awaitable<int> { co_return 3; }).get(), 3);
}

}  // namespace
}  // namespace gate
