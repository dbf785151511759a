#pragma once
// The asynchronous runtime: an Asio io_context served by a few threads, on
// which the background loops and the reporting commands run as coroutine
// tasks (their waits are timer sleeps that hold no thread), and a pool of
// blocking workers for work that blocks (network transfers, git, disk,
// SQLite), shared by every command that offloads such work.
//
// The process has one runtime (`runtime()`), created on first use and kept
// until the process ends. A test creates its own `Runtime` and destroys it,
// which stops the tasks still waiting and joins every thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

namespace gate {

class Runtime {
 public:
  struct Options {
    std::size_t async_threads = 2;
    std::size_t blocking_threads = 8;
  };

  Runtime();
  explicit Runtime(Options options);
  // Stops the runtime: tasks waiting on a timer or on a blocking job are
  // dropped without resuming; a blocking job already running is finished.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::thread_pool::executor_type blocking_executor() { return pool_.get_executor(); }

  // Starts a task and keeps no handle to it. An exception that escapes the
  // task ends that task only.
  template <class Fn>
  void spawn_detached(Fn&& task_factory) {
    asio::co_spawn(io_, std::forward<Fn>(task_factory), [](std::exception_ptr) {});
  }

  // Starts a task; the future yields its result (or rethrows its exception).
  // Never wait on the future from a runtime thread.
  template <class Fn>
  auto spawn(Fn&& task_factory) {
    return asio::co_spawn(io_, std::forward<Fn>(task_factory), asio::use_future);
  }

  // Runs a blocking function on a blocking worker; the future yields its
  // result.
  template <class Fn>
  auto spawn_blocking(Fn fn) -> std::future<std::invoke_result_t<Fn&>> {
    using R = std::invoke_result_t<Fn&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    asio::post(pool_, [task] { (*task)(); });
    return future;
  }

 private:
  Options options_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  std::vector<std::thread> threads_;
};

// The process-wide runtime.
Runtime& runtime();

// Inside a task: runs a blocking function on the blocking workers of the
// runtime whose pool is given and resumes the task with its result (an
// exception is rethrown in the task).
namespace detail {
// The function travels as a coroutine parameter, not as the capture of a
// coroutine lambda: g++ 12 destroys such a capture twice.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> call_blocking(Fn fn) {
  co_return fn();
}
}  // namespace detail

template <class Fn>
auto run_blocking(asio::thread_pool::executor_type pool, Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&>> {
  co_return co_await asio::co_spawn(pool, detail::call_blocking(std::move(fn)), asio::use_awaitable);
}

// Inside a task: a timer sleep on the task's executor.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// What a background loop needs of time: the monotonic clock and a sleep.
// The loops take one so tests can run them on a clock of their own.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Sleeps; false ends the loop (the real clock never says false).
  virtual asio::awaitable<bool> sleep(std::chrono::milliseconds duration) = 0;
};

// The real monotonic clock with timer sleeps.
class SteadyLoopClock final : public LoopClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<bool> sleep(std::chrono::milliseconds duration) override;
};

}  // namespace gate
