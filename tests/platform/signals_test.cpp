// The termination signals reach the watching thread as calls, also when
// they land on a thread that some library started before they were blocked
// (the web engine starts such threads when it is loaded): that thread must
// not end the process.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/signals.hpp"
#include "support/common/hang_bound.hpp"

namespace gate {
namespace {

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> signals;
  bool release = false;
};

TEST(TerminationSignals, ASignalOnAThreadThatNeverBlockedItIsForwarded) {
  // A library's thread, started with nothing blocked.
  sigset_t none;
  sigemptyset(&none);
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, &none, &before);
  auto seen = std::make_shared<Seen>();
  std::thread library([seen] {
    std::unique_lock lock(seen->mutex);
    seen->changed.wait(lock, [&] { return seen->release; });
  });

  block_termination_signals();
  watch_termination_signals([seen](int sig) {
    std::lock_guard lock(seen->mutex);
    seen->signals.push_back(sig);
    seen->changed.notify_all();
  });

  // Aimed at the library's thread itself, then at the process.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) pthread_kill(library.native_handle(), sig);
  ::kill(::getpid(), SIGTERM);
  {
    std::unique_lock lock(seen->mutex);
    EXPECT_TRUE(seen->changed.wait_for(lock, test::kHangBound, [&] { return seen->signals.size() == 4; }));
    std::sort(seen->signals.begin(), seen->signals.end());
    EXPECT_EQ(seen->signals, (std::vector<int>{SIGHUP, SIGINT, SIGTERM, SIGTERM}));
    seen->release = true;
  }
  seen->changed.notify_all();
  library.join();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
}  // namespace gate
