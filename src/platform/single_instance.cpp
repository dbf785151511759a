/*
 * Lets one process per directory hold a lock and take messages from later starts over a Unix
 * socket beside it. claim() takes the lock, records the pid in the lock file and then binds the
 * socket; serve() answers peers one at a time on a single thread. When the lock is busy, claim()
 * still returns an object, without lock or listener, whose running_pid() and notify() reach the
 * holder. A message is one line of JSON, and the fixed answer confirms it.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/text.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessageBytes = 64 * 1024;
constexpr std::string_view kAnswer = "ok\n";

// The socket's address. A path too long for sun_path is reached through the
// directory's descriptor instead.
std::optional<sockaddr_un> socket_address(const fs::path& dir, int dir_fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / std::string(kInstanceSocketName)).string();
  // The test uses >= to leave room for the closing NUL: with the 108 bytes Linux gives sun_path, a
  // path of 107 characters is used directly and one of 108 goes through the descriptor. That form
  // resolves only while dir_fd stays open in this process.
  if (path.size() >= sizeof addr.sun_path) {
    if (dir_fd < 0) return std::nullopt;
    path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + std::string(kInstanceSocketName);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  // A zero timeval would mean waiting without limit, so a spent or negative timeout becomes 1 ms.
  // For example, 2500 ms gives 2 s and 500000 µs.
  const auto ms = std::max<std::int64_t>(timeout.count(), 1);
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side, a line feed, the limit or the
// receive timeout. False when nothing complete arrived.
bool read_line(int fd, std::string& out) {
  char buf[4096];
  // The limit is tested before each recv, so `out` can pass 65536 bytes by at most one buffer of
  // 4096.
  while (out.size() <= kMaxMessageBytes) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return !out.empty();
    out.append(buf, static_cast<std::size_t>(n));
    if (out.find('\n') != std::string::npos) return true;
  }
  return false;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  // The kernel recorded these credentials when the connection was made; they do not come from the
  // message. The ids must be equal, so even root is refused by another user's instance.
  return cred.uid == ::geteuid();
}

std::optional<InstanceMessage> decode_message(const std::string& line) {
  // With exceptions turned off, bad JSON yields a discarded value, which is_object() rejects. A
  // throw here would escape the serving thread and end the process.
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object() || !json.contains("args") || !json["args"].is_array()) return std::nullopt;
  InstanceMessage message;
  for (const auto& arg : json["args"]) {
    if (!arg.is_string()) return std::nullopt;
    message.args.push_back(arg.get<std::string>());
  }
  if (json.contains("cwd") && json["cwd"].is_string()) message.cwd = json["cwd"].get<std::string>();
  return message;
}

}  // namespace

Expected<std::unique_ptr<SingleInstance>> SingleInstance::claim(const fs::path& dir) {
  std::unique_ptr<SingleInstance> self(new SingleInstance(dir));
  self->dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (self->dir_fd_ < 0) return fail(errno_text(errno));

  const fs::path lock_path = dir / std::string(kInstanceLockName);
  auto lock = FileLock::try_acquire(lock_path);
  if (!lock) {
    if (lock.error().kind == FileLock::Error::Busy) return self;  // another start holds it
    return fail(lock.error().message);
  }
  self->lock_.emplace(std::move(*lock));

  // The lock file itself must stay (the lock lives on its inode): its
  // content is rewritten in place.
  const int pid_fd = ::open(lock_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (pid_fd >= 0) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(pid_fd, pid.data(), pid.size());
    ::close(pid_fd);
  }

  // Without its socket the start still holds the lock: later starts are
  // refused all the same, they only cannot hand over their message.
  const auto addr = socket_address(dir, self->dir_fd_);
  if (!addr) return self;
  // Holding the lock, any socket file found here is a leftover.
  ::unlink(addr->sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return self;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return self;
  }
  self->listen_fd_ = fd;
  return self;
}

// The order matters: the thread must have left accept4 before the descriptor is closed, or the
// number could be reused under it. The directory descriptor goes last because the socket's address
// may run through it. Members outlive this body, so the socket file is removed before lock_ is
// destroyed.
SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accepting thread
    if (server_.joinable()) server_.join();
    ::close(listen_fd_);
    if (const auto addr = socket_address(dir_, dir_fd_)) ::unlink(addr->sun_path);
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::optional<int> SingleInstance::running_pid() const {
  auto text = read_file(dir_ / std::string(kInstanceLockName));
  if (!text) return std::nullopt;
  const std::string_view digits = trim_view(*text);
  int pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The whole trimmed text must be a positive number: "12x" stops early and is refused. Empty
  // text, which a reader can meet between the truncation and the write in claim(), gives an error
  // code.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

void SingleInstance::serve(std::function<void(const InstanceMessage&)> on_message) {
  if (listen_fd_ < 0 || server_.joinable()) return;
  server_ = std::thread([fd = listen_fd_, callback = std::move(on_message)] {
    for (;;) {
      const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the socket was shut down
      }
      // Peers are served in turn, so a silent one would hold up the rest. The two seconds apply to
      // each recv, not to the whole message.
      set_timeout(peer, SO_RCVTIMEO, std::chrono::seconds(2));
      std::string line;
      if (same_user(peer) && read_line(peer, line)) {
        if (const auto message = decode_message(line.substr(0, line.find('\n')))) {
          callback(*message);
          // The answer goes out only after the callback has returned, so the time the callback
          // takes counts against the sender's timeout.
          write_all(peer, kAnswer);
        }
      }
      ::close(peer);
    }
  });
}

Status SingleInstance::notify(const InstanceMessage& message, std::chrono::milliseconds timeout) const {
  const auto addr = socket_address(dir_, dir_fd_);
  if (!addr) return fail(errno_text(ENAMETOOLONG));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = -1;
  // The holder owns the lock shortly before its socket listens, so a refused connect is retried
  // every 50 ms until the deadline. Even a zero timeout gets one attempt.
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno_text(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
    const int err = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return fail(errno_text(err));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Connecting uses up part of the timeout: of 1000 ms, 300 spent here leave about 700 for each
  // send or receive call.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  set_timeout(fd, SO_RCVTIMEO, left);
  set_timeout(fd, SO_SNDTIMEO, left);
  nlohmann::json json = {{"args", message.args}, {"cwd", message.cwd}};
  // Arguments may hold bytes that are not UTF-8; they are replaced, where the default handler
  // would throw. dump() escapes line feeds inside strings, so the one appended here is the only
  // raw one and ends the message.
  const std::string line = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::string answer;
  const bool answered = write_all(fd, line) && read_line(fd, answer) && answer == kAnswer;
  // Saved first, since close() may change errno.
  const int err = errno;
  ::close(fd);
  if (!answered) return fail(errno_text(err == 0 ? ECONNRESET : err));
  return {};
}

}  // namespace gate
