/*
 * Runs two loopback TCP sources, each served by one thread that polls a wake pipe beside its
 * sockets. The constructors open the listener and the pipe before starting the thread, since run()
 * uses both from its first poll. stop() wakes and joins the thread and only then closes the
 * listener, so that descriptor is not closed under a running poll; the pipe ends go last, in the
 * destructor. The pkt-line helpers build the git reference list that the endless source streams.
 */
#include "support/gitserver/hostile_sources.hpp"

#include "support/gitserver/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace gate::test {

namespace {

const std::string kOid(40, 'a');

void open_wake_pipe(int (&wake)[2]) {
  if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The four hex digits count themselves as well as the payload: the 60-byte payload of
// ref_list_line() gets the prefix "0040", which is 64.
std::string pkt_line(const std::string& payload) {
  char len[5];
  std::snprintf(len, sizeof len, "%04x", static_cast<unsigned>(payload.size() + 4));
  return len + payload;
}

// Stops a serving thread: a byte on the wake pipe, then the join.
void stop_thread(std::thread& thread, int (&wake)[2]) {
  // Once joined, the thread is no longer joinable, so the destructor may call stop() again after
  // an explicit stop().
  if (thread.joinable()) {
    const char b = 0;
    (void)!::write(wake[1], &b, 1);
    thread.join();
  }
}

}  // namespace

std::string ref_list_first_line() {
  // The NUL divides the ref name from the capabilities. It is added as a one-character string
  // because a plain literal would end there.
  return pkt_line(kOid + " HEAD" + std::string(1, '\0') + "multi_ack side-band-64k ofs-delta\n");
}

std::string ref_list_line() { return pkt_line(kOid + " refs/heads/endless\n"); }

// ---------------------------------------------------------------- dripping

DrippingListener::DrippingListener(std::string bytes, std::chrono::milliseconds interval)
    : bytes_(std::move(bytes)), interval_(interval) {
  // run() repeats the byte at size() - 1, an index that would wrap around on an empty string.
  if (bytes_.empty()) bytes_ = "x";
  listen_fd_ = loopback_listener(64);
  port_ = port_of(listen_fd_);
  open_wake_pipe(wake_);
  thread_ = std::thread([this] { run(); });
}

DrippingListener::~DrippingListener() {
  stop();
  close_fd(wake_[0]);
  close_fd(wake_[1]);
}

void DrippingListener::stop() {
  stop_thread(thread_, wake_);
  close_fd(listen_fd_);
}

void DrippingListener::run() {
  struct Peer {
    int fd;
    std::size_t sent;
  };
  std::vector<Peer> peers;
  auto next_drip = std::chrono::steady_clock::now() + interval_;
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& p : peers) fds.push_back({p.fd, POLLIN, 0});
    // A negative timeout makes poll wait without limit, so an overdue drip is clamped to 0 below.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_drip - std::chrono::steady_clock::now());
    ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left.count(), 0)));
    if (fds[0].revents != 0) break;
    if ((fds[1].revents & POLLIN) != 0) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) peers.push_back({fd, 0});
    }
    // Slots 0 and 1 are the pipe and the listener. A peer accepted just above has no slot until
    // the next round.
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      // A result of 0 means the peer closed its side; its entry gets descriptor -1 and is erased
      // before the drip.
      if (::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) == 0) {
        for (auto& p : peers) {
          if (p.fd == fds[i].fd) close_fd(p.fd);
        }
      }
    }
    std::erase_if(peers, [](const Peer& p) { return p.fd < 0; });
    if (std::chrono::steady_clock::now() < next_drip) continue;
    // Stepping from the planned time keeps the pace: with a 100 ms interval, a drip due at 100 but
    // sent at 130 is followed by one at 200.
    next_drip += interval_;
    for (auto& p : peers) {
      // For "abc" a peer gets a, b, c, c and so on. The position moves only when the kernel took
      // the byte, so a full buffer means the same byte is tried again.
      const char byte = bytes_[std::min(p.sent, bytes_.size() - 1)];
      if (::send(p.fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) ++p.sent;
    }
  }
  for (auto& p : peers) close_fd(p.fd);
}

// ---------------------------------------------------------------- endless

EndlessRefServer::EndlessRefServer() {
  listen_fd_ = loopback_listener(64);
  port_ = port_of(listen_fd_);
  open_wake_pipe(wake_);
  thread_ = std::thread([this] { run(); });
}

EndlessRefServer::~EndlessRefServer() {
  stop();
  close_fd(wake_[0]);
  close_fd(wake_[1]);
}

void EndlessRefServer::stop() {
  stop_thread(thread_, wake_);
  close_fd(listen_fd_);
}

std::string EndlessRefServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/endless.git"; }

void EndlessRefServer::run() {
  // One client at a time: the reference list of one request never ends, so
  // a client that gives up closes its connection and may ask again.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-git-upload-pack-advertisement\r\n"
      "Cache-Control: no-cache\r\nConnection: close\r\n\r\n" +
      pkt_line("# service=git-upload-pack\n") + "0000" + ref_list_first_line();
  // Each line is 64 bytes, so the block ends at exactly 512 whole lines.
  std::string block;
  while (block.size() < 32 * 1024) block += ref_list_line();
  for (;;) {
    pollfd wait[2] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    ::poll(wait, 2, -1);
    if (wait[0].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The header gives no Content-Length, so the client has to read until the connection closes.
    // Request bytes are drained below without being parsed.
    std::string pending = head;
    for (;;) {
      pollfd io[2] = {{wake_[0], POLLIN, 0}, {fd, POLLOUT | POLLIN, 0}};
      ::poll(io, 2, 100);
      if (io[0].revents != 0) {
        close_fd(fd);
        return;
      }
      if ((io[1].revents & POLLIN) != 0) {
        char buf[4096];
        if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) break;
      }
      if ((io[1].revents & (POLLHUP | POLLERR)) != 0) break;
      if ((io[1].revents & POLLOUT) == 0) continue;
      if (pending.empty()) {
        pending = block;
        // A few MB/s: quick enough to pass any small bound at once, slow
        // enough that a client without a bound does not run away.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
      if (n > 0) {
        // A partial send leaves the rest for the next round, which keeps the pkt-lines intact.
        pending.erase(0, static_cast<std::size_t>(n));
        sent_.fetch_add(static_cast<std::uint64_t>(n));
      }
    }
    close_fd(fd);
  }
}

}  // namespace gate::test
