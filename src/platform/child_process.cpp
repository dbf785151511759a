#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace gate {

namespace {

using Clock = std::chrono::steady_clock;

int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The helpers not yet collected. A pid leaves the list under its lock in
// the same step that collects it, so end_child_processes never signals a
// pid the system may have given to another process.
struct LiveChildren {
  std::mutex mutex;
  std::set<pid_t> pids;
};

LiveChildren& live_children() {
  static auto* live = new LiveChildren;  // outlives every thread's last collection
  return *live;
}

void track(pid_t pid) {
  auto& live = live_children();
  const std::lock_guard lock(live.mutex);
  live.pids.insert(pid);
}

// waitpid/wait4 with WNOHANG, and the pid out of the list when it collected.
pid_t collect(pid_t pid, int* status, struct rusage* usage) {
  auto& live = live_children();
  const std::lock_guard lock(live.mutex);
  const pid_t r = ::wait4(pid, status, WNOHANG, usage);
  if (r == pid || (r < 0 && errno != EINTR)) live.pids.erase(pid);
  return r;
}

}  // namespace

void end_child_processes() {
  auto& live = live_children();
  const std::lock_guard lock(live.mutex);
  for (const pid_t pid : live.pids) ::kill(pid, SIGKILL);
}

Expected<ChildProcess> ChildProcess::start(const std::filesystem::path& program, const std::vector<std::string>& argv) {
  int out[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno_text(errno));
  const auto pid = spawn_file(program, argv, SpawnOptions{.null_stdin = true, .stdout_fd = out[1]});
  ::close(out[1]);
  if (!pid) {
    ::close(out[0]);
    return fail(pid.error());
  }
  track(*pid);
  return ChildProcess(*pid, out[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      output_(other.output_),
      collected_(other.collected_),
      peak_resident_(other.peak_resident_),
      pending_(std::move(other.pending_)) {
  other.pid_ = -1;
  other.output_ = -1;
  other.collected_ = true;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !collected_) kill();
  close_fd(output_);
}

ChildProcess::Read ChildProcess::read_line(std::string& line, std::chrono::milliseconds timeout,
                                           std::size_t max_line) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto eol = pending_.find('\n'); eol != std::string::npos) {
      line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return Read::Line;
    }
    if (pending_.size() > max_line || output_ < 0) return Read::End;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Read::Timeout;
    pollfd p{output_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Read::End;
    if (ready == 0) return Read::Timeout;
    char buf[65536];
    const ssize_t n = ::read(output_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close_fd(output_);
      continue;  // a last line without its line feed is dropped
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void ChildProcess::kill() {
  close_fd(output_);
  if (pid_ <= 0 || collected_) return;
  ::kill(pid_, SIGKILL);
  collected_ = true;
  // A process dies from SIGKILL once it leaves the kernel; one stuck in an
  // uninterruptible wait (a failing disk) is collected later.
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < until) {
    const pid_t r = collect(pid_, nullptr, nullptr);
    if (r == pid_ || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::thread([pid = pid_] {
    // Waits for the end without collecting, then collects under the list's lock.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    for (;;) {
      const pid_t r = collect(pid, nullptr, nullptr);
      if (r == pid || (r < 0 && errno != EINTR)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }).detach();
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || collected_) return std::nullopt;
  const auto until = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    struct rusage usage {};
    const pid_t r = collect(pid_, &status, &usage);
    if (r == pid_) {
      collected_ = true;
      peak_resident_ = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // kB
      return exit_status(status);
    }
    if (r < 0 && errno != EINTR) {
      collected_ = true;
      return std::nullopt;
    }
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void write_output_line(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::string_view rest = whole;
  while (!rest.empty()) {
    const ssize_t n = ::write(1, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the station stopped listening
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::uint64_t> ChildProcess::io_bytes() const {
  auto text = read_file("/proc/" + std::to_string(pid_) + "/io", 4096);
  if (!text) return std::nullopt;
  std::uint64_t total = 0;
  bool found = false;
  for (const std::string_view key : {"rchar: ", "wchar: "}) {
    const auto at = text->find(key);
    if (at == std::string::npos) continue;
    total += std::strtoull(text->c_str() + at + key.size(), nullptr, 10);
    found = true;
  }
  if (!found) return std::nullopt;
  return total;
}

std::optional<std::chrono::milliseconds> ChildProcess::cpu_time() const {
  auto text = read_file("/proc/" + std::to_string(pid_) + "/stat", 4096);
  if (!text) return std::nullopt;
  // The command name may hold blanks and parentheses: the fields start
  // after the last ')', with the state (field 3); utime and stime are the
  // fields 14 and 15.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* at = text->c_str() + close + 1;
  unsigned long long ticks = 0;
  for (int field = 3; field <= 15; ++field) {
    while (*at == ' ') ++at;
    if (*at == '\0') return std::nullopt;
    if (field >= 14) ticks += std::strtoull(at, nullptr, 10);
    while (*at != ' ' && *at != '\0') ++at;
  }
  static const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(ticks) * 1000 / per_second);
}

}  // namespace gate
