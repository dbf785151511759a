#include "support/loopback/crowd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

namespace gate::test {

namespace {

using Clock = std::chrono::steady_clock;

// How often the crowd opens its due connections and looks for closed ones.
constexpr std::chrono::milliseconds kTick{5};
// The most connections it holds; past that it closes its own oldest.
constexpr std::size_t kMaxHeld = 12000;

int open_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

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
        const int fd = open_connection(port);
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
    std::this_thread::sleep_for(kTick);
  }
  for (const int fd : held) ::close(fd);
}

}  // namespace gate::test
