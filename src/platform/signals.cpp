#include "platform/signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace gate {

namespace {

// Read end, write end; set once, before any signal can be forwarded.
int forward_pipe[2] = {-1, -1};

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// The whole handler: one byte into the pipe (async-signal-safe).
void forward(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const auto written = ::write(forward_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void block_termination_signals() {
  const sigset_t set = termination_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  if (forward_pipe[0] >= 0 || ::pipe2(forward_pipe, O_CLOEXEC) != 0) return;
  ::fcntl(forward_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = forward;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

void watch_termination_signals(std::function<void(int)> on_signal) {
  std::thread([callback = std::move(on_signal)] {
    // This thread always takes the signals when no other does.
    const sigset_t set = termination_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
      unsigned char sig = 0;
      const auto n = ::read(forward_pipe[0], &sig, 1);
      if (n == 1) {
        callback(sig);
      } else if (n == 0 || errno != EINTR) {
        return;
      }
    }
  }).detach();
}

}  // namespace gate
