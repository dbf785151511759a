#include "support/loopback/crowd.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <deque>

#include "support/loopback/raw_connection.hpp"

namespace gate::test {

namespace {

using Clock = std::chrono::steady_clock;

// The longest the crowd waits between looks at its due connections (while
// paused, or when the next is due later).
constexpr int kLongestWaitMs = 5;
// The most connections it holds; past that it closes its own oldest.
constexpr std::size_t kMaxHeld = 12000;

}  // namespace

Crowd::Crowd(std::uint16_t port, unsigned per_second) {
  thread_ = std::thread([this, port, per_second] { run(port, per_second); });
}

void Crowd::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void Crowd::run(std::uint16_t port, unsigned per_second) {
  std::deque<int> held;  // oldest first
  auto since = Clock::now();
  std::size_t due_opened = 0;  // opened since `since`
  while (!stopping_) {
    if (paused_) {
      since = Clock::now();
      due_opened = 0;
    } else {
      const double elapsed = std::chrono::duration<double>(Clock::now() - since).count();
      const auto due = static_cast<std::size_t>(elapsed * per_second);
      for (; due_opened < due && !stopping_; ++due_opened) {
        const int fd = connect_to_loopback(port);
        if (fd < 0) {
          ++failed_;
          continue;
        }
        ++opened_;
        held.push_back(fd);
      }
    }
    // The server closes the oldest first; whatever it has closed is let go.
    while (!held.empty() && (held.size() > kMaxHeld || closed_by_server(held.front()))) {
      ::close(held.front());
      held.pop_front();
    }
    // Until the server closes the oldest held connection or the next one is
    // due, whichever comes first.
    int wait_ms = kLongestWaitMs;
    if (!paused_) {
      const auto next_due = since + std::chrono::duration<double>(static_cast<double>(due_opened + 1) / per_second);
      const double left_ms = std::chrono::duration<double, std::milli>(next_due - Clock::now()).count();
      wait_ms = std::clamp(static_cast<int>(std::ceil(left_ms)), 0, kLongestWaitMs);
    }
    pollfd oldest{held.empty() ? -1 : held.front(), POLLRDHUP, 0};
    (void)::poll(&oldest, 1, wait_ms);
  }
  for (const int fd : held) ::close(fd);
}

}  // namespace gate::test
