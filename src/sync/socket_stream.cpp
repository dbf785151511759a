/*
 * Supplies libgit2 with a socket stream whose connects, reads and writes wait in short slices, so
 * that time bounds and a raised cancel flag are noticed in the middle of a wait. stream_init
 * builds the object with the bounds then in force and the watch of the calling thread;
 * stream_connect opens the socket and starts a monitor thread. The first stream_read or
 * stream_write makes that monitor stand down, because both apply the bounds themselves. The
 * descriptor belongs to the stream, and the monitor must be joined before it is closed.
 */
#include "sync/socket_stream.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <git2.h>
#include <git2/sys/stream.h>

#include "platform/fs.hpp"
#include "platform/tcp_stats.hpp"
#include "platform/test_point.hpp"
#include "sync/transfer_watch.hpp"

namespace gate {

namespace {

std::atomic<long long> g_connect_ms{15000};
std::atomic<long long> g_io_ms{60000};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// How often the SSH monitor samples its connection.
constexpr milliseconds kMonitorStep{100};

std::string timed_out_text(const char* what, const std::string& host, milliseconds limit) {
  return std::string(what) + " " + host + ": timed out after " + std::to_string(limit.count()) + " ms";
}

// The low-speed bound: consecutive windows of `length` spent waiting for the
// source, each of which must bring at least kLowSpeedBytes.
class LowSpeedWindow {
 public:
  // Windows follow one another and do not slide. With a length of 60 s, steps totalling 59.9 s are
  // accepted whatever they brought; the step that reaches 60 s fails at 1023 bytes and passes at
  // 1024, after which both sums start again from zero.
  explicit LowSpeedWindow(milliseconds length) : length_(length) {}

  // Adds time spent waiting and the bytes it brought; false when a window
  // closed with too few bytes.
  bool step(nanoseconds waited, std::uint64_t bytes) {
    waited_ += waited;
    bytes_ += bytes;
    if (waited_ < length_) return true;
    if (bytes_ < kLowSpeedBytes) return false;
    waited_ = nanoseconds::zero();
    bytes_ = 0;
    return true;
  }

 private:
  nanoseconds length_;
  nanoseconds waited_{0};
  std::uint64_t bytes_ = 0;
};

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
// write (the SSH transport): every 100 ms it looks at the cancel flag, the
// bytes received (the low-speed bound and the reference-list bound) and
// shuts the socket down when one of them ends the connection. It stands down
// as soon as read or write is used, since those apply the rules themselves.
class ConnectionMonitor {
 public:
  ConnectionMonitor(int fd, milliseconds limit, std::shared_ptr<TransferWatchState> watch, std::string host)
      : fd_(fd), limit_(limit), watch_(std::move(watch)), host_(std::move(host)) {
    // Started in the constructor body, when the mutex, the condition variable and the flags that
    // run() uses are already initialised.
    thread_ = std::thread([this] { run(); });
  }
  ~ConnectionMonitor() { stop(); }
  ConnectionMonitor(const ConnectionMonitor&) = delete;
  ConnectionMonitor& operator=(const ConnectionMonitor&) = delete;

  // One-way and without a wake-up: the monitor reads the flag after its next wait of at most about
  // 100 ms, so a round already under way may still complete.
  void stand_down() { used_directly_.store(true); }

  // The flag is set under the mutex so that the notification cannot fall between the monitor's
  // test of the predicate and its sleep. Calling it again is harmless, which the destructor relies
  // on after stop_monitor has already called it.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void end_connection(std::string note) {
    // The note comes before the shutdown: the shutdown makes the blocked read in the layers above
    // fail, and by then the reason must be readable.
    if (watch_) watch_->note(std::move(note));
    ::shutdown(fd_, SHUT_RDWR);
  }

  void run() {
    LowSpeedWindow window(limit_);
    // Bytes that arrived before the monitor started form the baseline and are not counted as
    // fresh.
    std::uint64_t seen = tcp_bytes_received(fd_).value_or(0);
    auto last = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      // The mutex is held for the whole loop except during this wait, so stop() can set its flag
      // only here and then waits for at most one round.
      cv_.wait_for(lock, kMonitorStep, [this] { return stopping_; });
      if (stopping_ || used_directly_.load()) return;
      if (watch_ && watch_->cancel_requested()) return end_connection(std::string(kTransferCancelledNote));
      const auto received = tcp_bytes_received(fd_);
      if (!received) return;
      // The counters are unsigned, so a value below the previous one would wrap to a huge amount;
      // it counts as no new bytes instead.
      const std::uint64_t fresh = *received >= seen ? *received - seen : 0;
      seen = *received;
      const auto now = Clock::now();
      // Measured time is used in place of the nominal 100 ms, so a thread that was scheduled late
      // still charges the window with the time that really passed.
      const auto waited = now - last;
      last = now;
      // Shut down without a note from here, as the watch holds the text for its own bounds;
      // stream_read takes it from there in the same two cases.
      if (watch_ && (!watch_->count_received(fresh, host_) || !watch_->within_advertisement_time(host_))) {
        ::shutdown(fd_, SHUT_RDWR);
        return;
      }
      if (!window.step(waited, fresh)) return end_connection(timed_out_text("failed to read from", host_, limit_));
    }
  }

  int fd_;
  milliseconds limit_;
  std::shared_ptr<TransferWatchState> watch_;
  std::string host_;
  std::atomic<bool> used_directly_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// libgit2 sees only the git_stream at the start of base, and self() casts that address back, which
// works only while base is the first member and parent the first within it. The object owns the
// two strdup'ed strings, the descriptor and the monitor; stream_free releases them.
struct TimeoutStream {
  SocketLayout base;  // must stay first
  milliseconds connect_limit;
  milliseconds io_limit;
  ConnectionMonitor* monitor;
  std::shared_ptr<TransferWatchState> watch;  // of the thread that opened the connection; may be null
  LowSpeedWindow window;
};

TimeoutStream* self(git_stream* stream) { return reinterpret_cast<TimeoutStream*>(stream); }

std::string host_text(const TimeoutStream* st) { return st->base.host != nullptr ? st->base.host : "?"; }

// Sets libgit2's error text; a bound's text is also left with the watch.
int fail_with(TimeoutStream* st, const std::string& message, bool bound) {
  // Callers pass false for resolver and system errors, which libgit2's own error text already
  // carries, and for texts that came out of the watch in the first place.
  if (bound && st->watch) st->watch->note(message);
  git_error_set_str(GIT_ERROR_NET, message.c_str());
  return -1;
}

bool cancelled(const TimeoutStream* st) { return st->watch && st->watch->cancel_requested(); }

int fail_cancelled(TimeoutStream* st) { return fail_with(st, std::string(kTransferCancelledNote), true); }

// One wait for `events` of at most `limit`, cut to the wake interval: 1
// ready, 0 nothing yet, -1 error (errno set).
int wait_slice(int fd, short events, nanoseconds limit) {
  // The lower limit matters when less than a millisecond is left: 0.4 ms is cut to 0, and poll
  // with 0 would return at once and make the caller spin. The upper limit turns a 60 s wait into
  // slices of 250 ms.
  const auto slice = std::clamp(std::chrono::duration_cast<milliseconds>(limit), milliseconds(1), kStreamWakeInterval);
  pollfd pfd{fd, events, 0};
  const int n = ::poll(&pfd, 1, static_cast<int>(slice.count()));
  // A signal counts as an empty slice; the callers measure the elapsed time themselves, so an
  // interrupted wait does not extend their bound.
  if (n < 0 && errno == EINTR) return 0;
  return n;
}

bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, wanted) == 0;
}

// Completes a non-blocking connect within `deadline`: 0 connected, else the
// failure ("" for the connect bound, "cancel" for a cancellation, else the
// system's text).
std::string finish_connect(TimeoutStream* st, int fd, Clock::time_point deadline) {
  for (;;) {
    if (cancelled(st)) return "cancel";
    const auto left = deadline - Clock::now();
    if (left <= nanoseconds::zero()) return "";
    const int ready = wait_slice(fd, POLLOUT, left);
    if (ready == 0) continue;
    if (ready < 0) return errno_text(errno);
    // poll reports a refused connection as ready too, so readiness alone does not mean connected;
    // SO_ERROR holds the real outcome.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return errno_text(errno);
    return so_error == 0 ? "ok" : errno_text(so_error);
  }
}

int stream_connect(git_stream* stream) {
  TimeoutStream* st = self(stream);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(st->base.host, st->base.port, &hints, &list);
  if (rc != 0) {
    return fail_with(st, "failed to resolve address for " + host_text(st) + ": " + ::gai_strerror(rc), false);
  }
  // One deadline covers all the addresses, counted from the end of name resolution. With 15000 ms,
  // a first address that fails after 9 s leaves 6 s for the others together.
  const auto deadline = Clock::now() + st->connect_limit;
  const std::string bound_text = "timed out after " + std::to_string(st->connect_limit.count()) + " ms";
  std::string last_error = "no address";
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (Clock::now() >= deadline) {
      last_error = bound_text;
      break;
    }
    // Non-blocking, so that connect returns EINPROGRESS and the wait happens in finish_connect,
    // where the deadline and the cancel flag are looked at.
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = errno_text(errno);
      continue;
    }
    // A connect can succeed at once, for example to a local address; fd then stays open and the
    // loop ends with it.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    if (errno != EINPROGRESS) {
      last_error = errno_text(errno);
      ::close(fd);
      fd = -1;
      continue;
    }
    reach_test_point("connecting", st->base.host);
    const std::string outcome = finish_connect(st, fd, deadline);
    if (outcome == "ok") break;
    ::close(fd);
    fd = -1;
    if (outcome == "cancel") {
      ::freeaddrinfo(list);
      return fail_cancelled(st);
    }
    // Only the last address's failure is reported. Comparing it with bound_text below decides
    // whether the text is also left with the watch.
    last_error = outcome.empty() ? bound_text : outcome;
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    return fail_with(st, "failed to connect to " + host_text(st) + ": " + last_error, last_error == bound_text);
  }
  reach_test_point("connected", st->base.host);
  // libssh2 manages the blocking mode of the descriptor itself and expects
  // it as libgit2 leaves its own sockets: blocking.
  set_blocking(fd, true);
  st->base.s = fd;
  // Created last, since the monitor samples the descriptor from its first moment and must see a
  // connected socket. It gets the watch handed over because it runs on a thread of its own.
  st->monitor = new ConnectionMonitor(fd, st->io_limit, st->watch, host_text(st));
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
  const std::string timeout = timed_out_text("failed to read from", host_text(st), st->io_limit);
  // Two bounds run side by side. A source sending 100 bytes every 10 s resets this one each time,
  // yet brings only about 600 bytes in a 60 s window, so the low-speed window ends it. This one
  // covers a single unbroken silence and starts anew with each call.
  nanoseconds silent{0};
  for (;;) {
    if (cancelled(st)) return fail_cancelled(st);
    if (st->watch && !st->watch->within_advertisement_time(host_text(st))) {
      return fail_with(st, st->watch->note_text().value_or(""), false);
    }
    const auto start = Clock::now();
    const int ready = wait_slice(st->base.s, POLLIN, st->io_limit - silent);
    // Only time spent in the wait is charged to the source; time the caller takes between two
    // reads, such as for indexing a pack, is not.
    const auto waited = Clock::now() - start;
    if (ready < 0) return fail_with(st, "failed to read from " + host_text(st) + ": " + errno_text(errno), false);
    ssize_t n = 0;
    if (ready > 0) {
      // The descriptor is in blocking mode, so without MSG_DONTWAIT a readiness report with
      // nothing behind it would hang here, out of reach of the bounds.
      n = ::recv(st->base.s, data, len, MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return fail_with(st, "failed to read from " + host_text(st) + ": " + errno_text(errno), false);
      }
    }
    const std::uint64_t got = n > 0 ? static_cast<std::uint64_t>(n) : 0;
    // The end of the stream (n is 0) also ends the silence, and is returned to the caller as 0
    // below.
    silent = ready > 0 && n >= 0 ? nanoseconds::zero() : silent + waited;
    if (!st->window.step(waited, got) || silent >= st->io_limit) return fail_with(st, timeout, true);
    if (ready == 0 || n < 0) continue;
    if (st->watch && !st->watch->count_received(got, host_text(st))) {
      return fail_with(st, st->watch->note_text().value_or(""), false);
    }
    return n;
  }
}

ssize_t stream_write(git_stream* stream, const char* data, size_t len, int flags) {
  TimeoutStream* st = self(stream);
  if (st->monitor != nullptr) st->monitor->stand_down();
  // Counted for one call only; sending does not feed the low-speed window.
  nanoseconds waited{0};
  for (;;) {
    if (cancelled(st)) return fail_cancelled(st);
    if (waited >= st->io_limit) {
      return fail_with(st, timed_out_text("failed to send to", host_text(st), st->io_limit), true);
    }
    const auto start = Clock::now();
    const int ready = wait_slice(st->base.s, POLLOUT, st->io_limit - waited);
    waited += Clock::now() - start;
    if (ready < 0) return fail_with(st, "failed to send to " + host_text(st) + ": " + errno_text(errno), false);
    if (ready == 0) continue;
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; otherwise SIGPIPE
    // would end the process. The result may be less than len, and the caller sends the rest.
    const ssize_t n = ::send(st->base.s, data, len, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) return fail_with(st, "failed to send to " + host_text(st) + ": " + errno_text(errno), false);
    return n;
  }
}

// Must run before the descriptor is closed: the system may give the same number to another
// connection, which a monitor still running would then sample or shut down.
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
    // Cleared before the result is looked at, so that stream_free does not close the number a
    // second time after a failed close.
    st->base.s = -1;
    if (rc != 0) return fail_with(st, "failed to close socket: " + errno_text(errno), false);
  }
  return 0;
}

// Works in any state: never connected, failed to connect, or already closed.
void stream_free(git_stream* stream) {
  TimeoutStream* st = self(stream);
  stop_monitor(st);
  if (st->base.s >= 0) ::close(st->base.s);
  std::free(st->base.host);
  std::free(st->base.port);
  delete st;
}

int stream_init(git_stream** out, const char* host, const char* port) {
  // Read once, so that the stream's own limit and its low-speed window have the same length even
  // if the bounds change meanwhile.
  const milliseconds io(g_io_ms.load());
  auto* st = new TimeoutStream{{}, milliseconds(g_connect_ms.load()), io, nullptr, TransferWatch::current(),
                               LowSpeedWindow(io)};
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
  // Marks that there is no descriptor yet; 0 would be a valid one, and close and free would close
  // it.
  st->base.s = -1;
  *out = &st->base.parent;
  return 0;
}

}  // namespace

StreamTimeouts stream_timeouts() {
  return StreamTimeouts{milliseconds(g_connect_ms.load()), milliseconds(g_io_ms.load())};
}

// The two values are stored one after the other, so a stream created at that moment may combine an
// old bound with a new one.
void set_stream_timeouts(StreamTimeouts timeouts) {
  g_connect_ms.store(timeouts.connect.count());
  g_io_ms.store(timeouts.io.count());
}

int register_timeout_stream() {
  // The null member is the callback for wrapping an existing stream, which a plain socket does not
  // offer.
  static git_stream_registration registration{GIT_STREAM_VERSION, stream_init, nullptr};
  return git_stream_register(GIT_STREAM_STANDARD, &registration);
}

}  // namespace gate
