#include "sync/socket_stream.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <git2.h>
#include <git2/sys/stream.h>

#include "platform/fs.hpp"

namespace gate {

namespace {

std::atomic<long long> g_connect_ms{15000};
std::atomic<long long> g_io_ms{60000};

using Clock = std::chrono::steady_clock;

// The text of the last bound a connection hit, kept per thread that opened
// connections. The silence monitor writes it from its own thread, hence the
// mutex; the monitor is joined before its stream is freed, and streams are
// freed on the thread that opened them.
struct TimeoutNote {
  std::mutex mutex;
  std::optional<std::string> text;

  void set(std::string message) {
    std::lock_guard<std::mutex> lock(mutex);
    text = std::move(message);
  }
};

TimeoutNote& thread_note() {
  thread_local TimeoutNote note;
  return note;
}

std::string timed_out_text(const char* what, const std::string& host, std::chrono::milliseconds limit) {
  return std::string(what) + " " + host + ": timed out after " + std::to_string(limit.count()) + " ms";
}

// The leading members of libgit2's own socket stream. Its SSH transport
// (before 1.7) finds the descriptor through this layout, so ours starts the
// same way.
struct SocketLayout {
  git_stream parent;
  char* host;
  char* port;
  int s;
};

// Watches a connection that libgit2 drives without this stream's read and
// write (the SSH transport) and shuts it down once it has been silent in both
// directions for the I/O bound. It stands down as soon as read or write is
// used, since those carry their own bound.
class SilenceMonitor {
 public:
  SilenceMonitor(int fd, std::chrono::milliseconds limit, TimeoutNote* note, std::string host)
      : fd_(fd), limit_(limit), note_(note), host_(std::move(host)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SilenceMonitor() { stop(); }
  SilenceMonitor(const SilenceMonitor&) = delete;
  SilenceMonitor& operator=(const SilenceMonitor&) = delete;

  void stand_down() { used_directly_.store(true); }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    const auto step = std::clamp(limit_ / 4, std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      cv_.wait_for(lock, step, [this] { return stopping_; });
      if (stopping_ || used_directly_.load()) return;
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return;
      const auto quiet_ms = std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent);
      if (static_cast<long long>(quiet_ms) >= limit_.count()) {
        note_->set(timed_out_text("failed to read from", host_, limit_));
        ::shutdown(fd_, SHUT_RDWR);
        return;
      }
    }
  }

  int fd_;
  std::chrono::milliseconds limit_;
  TimeoutNote* note_;
  std::string host_;
  std::atomic<bool> used_directly_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

struct TimeoutStream {
  SocketLayout base;  // must stay first
  std::chrono::milliseconds connect_limit;
  std::chrono::milliseconds io_limit;
  SilenceMonitor* monitor;
  TimeoutNote* note;  // of the thread that opened the connection
};

TimeoutStream* self(git_stream* stream) { return reinterpret_cast<TimeoutStream*>(stream); }

void set_net_error(const std::string& message) { git_error_set_str(GIT_ERROR_NET, message.c_str()); }

std::string host_text(const TimeoutStream* st) { return st->base.host != nullptr ? st->base.host : "?"; }

// Waits for `events` on the descriptor for at most `limit`; 1 ready, 0 timed
// out, -1 error (errno set).
int wait_for(int fd, short events, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd pfd{fd, events, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    return 1;
  }
}

bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, wanted) == 0;
}

int stream_connect(git_stream* stream) {
  TimeoutStream* st = self(stream);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(st->base.host, st->base.port, &hints, &list);
  if (rc != 0) {
    set_net_error("failed to resolve address for " + host_text(st) + ": " + ::gai_strerror(rc));
    return -1;
  }
  const auto deadline = Clock::now() + st->connect_limit;
  std::string last_error = "no address";
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      last_error = "timed out after " + std::to_string(st->connect_limit.count()) + " ms";
      break;
    }
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = errno_text(errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    if (errno != EINPROGRESS) {
      last_error = errno_text(errno);
      ::close(fd);
      fd = -1;
      continue;
    }
    const int ready = wait_for(fd, POLLOUT, left);
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0) break;
    if (ready == 0) {
      last_error = "timed out after " + std::to_string(st->connect_limit.count()) + " ms";
    } else {
      last_error = errno_text(ready < 0 ? errno : so_error);
    }
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    const std::string message = "failed to connect to " + host_text(st) + ": " + last_error;
    if (last_error.starts_with("timed out")) st->note->set(message);
    set_net_error(message);
    return -1;
  }
  // libssh2 manages the blocking mode of the descriptor itself and expects
  // it as libgit2 leaves its own sockets: blocking.
  set_blocking(fd, true);
  st->base.s = fd;
  st->monitor = new SilenceMonitor(fd, st->io_limit, st->note, host_text(st));
  return 0;
}

int stream_certificate(git_cert** out, git_stream*) {
  *out = nullptr;
  git_error_set_str(GIT_ERROR_NET, "a plain socket has no certificate");
  return -1;
}

int stream_set_proxy(git_stream*, const git_proxy_options*) {
  git_error_set_str(GIT_ERROR_NET, "this stream does not support proxies");
  return -1;
}

ssize_t stream_read(git_stream* stream, void* data, size_t len) {
  TimeoutStream* st = self(stream);
  if (st->monitor != nullptr) st->monitor->stand_down();
  for (;;) {
    const int ready = wait_for(st->base.s, POLLIN, st->io_limit);
    if (ready == 0) {
      const std::string message = timed_out_text("failed to read from", host_text(st), st->io_limit);
      st->note->set(message);
      set_net_error(message);
      return -1;
    }
    if (ready < 0) {
      set_net_error("failed to read from " + host_text(st) + ": " + errno_text(errno));
      return -1;
    }
    const ssize_t n = ::recv(st->base.s, data, len, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) {
      set_net_error("failed to read from " + host_text(st) + ": " + errno_text(errno));
      return -1;
    }
    return n;
  }
}

ssize_t stream_write(git_stream* stream, const char* data, size_t len, int flags) {
  TimeoutStream* st = self(stream);
  if (st->monitor != nullptr) st->monitor->stand_down();
  for (;;) {
    const int ready = wait_for(st->base.s, POLLOUT, st->io_limit);
    if (ready == 0) {
      const std::string message = timed_out_text("failed to send to", host_text(st), st->io_limit);
      st->note->set(message);
      set_net_error(message);
      return -1;
    }
    if (ready < 0) {
      set_net_error("failed to send to " + host_text(st) + ": " + errno_text(errno));
      return -1;
    }
    const ssize_t n = ::send(st->base.s, data, len, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) {
      set_net_error("failed to send to " + host_text(st) + ": " + errno_text(errno));
      return -1;
    }
    return n;
  }
}

void stop_monitor(TimeoutStream* st) {
  if (st->monitor != nullptr) {
    st->monitor->stop();
    delete st->monitor;
    st->monitor = nullptr;
  }
}

int stream_close(git_stream* stream) {
  TimeoutStream* st = self(stream);
  stop_monitor(st);
  if (st->base.s >= 0) {
    const int rc = ::close(st->base.s);
    st->base.s = -1;
    if (rc != 0) {
      set_net_error("failed to close socket: " + errno_text(errno));
      return -1;
    }
  }
  return 0;
}

void stream_free(git_stream* stream) {
  TimeoutStream* st = self(stream);
  stop_monitor(st);
  if (st->base.s >= 0) ::close(st->base.s);
  std::free(st->base.host);
  std::free(st->base.port);
  delete st;
}

int stream_init(git_stream** out, const char* host, const char* port) {
  auto* st = new TimeoutStream{};
  st->base.parent.version = GIT_STREAM_VERSION;
  st->base.parent.encrypted = 0;
  st->base.parent.proxy_support = 0;
  st->base.parent.connect = stream_connect;
  st->base.parent.certificate = stream_certificate;
  st->base.parent.set_proxy = stream_set_proxy;
  st->base.parent.read = stream_read;
  st->base.parent.write = stream_write;
  st->base.parent.close = stream_close;
  st->base.parent.free = stream_free;
  st->base.host = ::strdup(host != nullptr ? host : "");
  st->base.port = ::strdup(port != nullptr ? port : "");
  st->base.s = -1;
  st->connect_limit = std::chrono::milliseconds(g_connect_ms.load());
  st->io_limit = std::chrono::milliseconds(g_io_ms.load());
  st->monitor = nullptr;
  st->note = &thread_note();
  *out = &st->base.parent;
  return 0;
}

}  // namespace

void clear_stream_timeout_note() {
  TimeoutNote& note = thread_note();
  std::lock_guard<std::mutex> lock(note.mutex);
  note.text.reset();
}

std::optional<std::string> take_stream_timeout_note() {
  TimeoutNote& note = thread_note();
  std::lock_guard<std::mutex> lock(note.mutex);
  return std::exchange(note.text, std::nullopt);
}

StreamTimeouts stream_timeouts() {
  return StreamTimeouts{std::chrono::milliseconds(g_connect_ms.load()), std::chrono::milliseconds(g_io_ms.load())};
}

void set_stream_timeouts(StreamTimeouts timeouts) {
  g_connect_ms.store(timeouts.connect.count());
  g_io_ms.store(timeouts.io.count());
}

int register_timeout_stream() {
  static git_stream_registration registration{GIT_STREAM_VERSION, stream_init, nullptr};
  return git_stream_register(GIT_STREAM_STANDARD, &registration);
}

}  // namespace gate
