#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace gate {

namespace {

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_termination_signals() {
  const sigset_t set = termination_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void watch_termination_signals(std::function<void(int)> on_signal) {
  std::thread([callback = std::move(on_signal)] {
    const sigset_t set = termination_set();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) callback(sig);
    }
  }).detach();
}

}  // namespace gate
