/*
 * Drives the io_context on its own threads, next to a pool for blocking work, and supplies the
 * timer sleep. The work guard exists before the threads start, since run() would return at once on
 * an idle context.
 */
#include "platform/runtime.hpp"

#include <algorithm>

namespace gate {

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : options_(options),
      io_(static_cast<int>(std::max<std::size_t>(1, options.async_threads))),
      work_(asio::make_work_guard(io_)),
      pool_(std::max<std::size_t>(1, options.blocking_threads)) {
  const std::size_t n = std::max<std::size_t>(1, options_.async_threads);
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          // run() returns normally once the context is stopped or out of work; after an exception
          // the loop simply enters it again.
          io_.run();
          return;
        } catch (...) {
          // A handler that throws must not take the runtime thread with it.
        }
      }
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Jobs still queued are dropped here; join() then waits for those already running.
  pool_.stop();
  pool_.join();
}

Runtime& runtime() {
  // Never destroyed: background tasks live as long as the process.
  static Runtime* instance = new Runtime();
  return *instance;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> SteadyLoopClock::sleep(std::chrono::milliseconds duration) {
  co_await sleep_for(duration);
  co_return true;
}

}  // namespace gate
