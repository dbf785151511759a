/*
 * Starts child processes with posix_spawnp, either waited for at once with their output read back
 * from a scratch log, or kept in the background as leaders of their own process group. Both go
 * through spawn(), which sets up environment, streams, signals and group. A background child is
 * watched without being reaped, and finish() signals its group before reaping it, so the id stays
 * reserved until the last signal is sent. The port helpers pick a port for a server and wait until
 * it answers.
 */
#include "support/gitserver/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/common/temp_dir.hpp"

extern char** environ;

namespace gate::test {

namespace {

// Splits at the first '=', so "A=b=c" becomes key A with value "b=c". The map leaves one entry for
// each name, with `extra` winning over the inherited value.
std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings of `items`, which must stay alive and unchanged until the
// spawn call returns. The closing null ends the array, as exec requires.
std::vector<char*> c_array(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int spawn(const std::vector<std::string>& argv_in, const std::map<std::string, std::string>& env,
          const std::filesystem::path& log, bool new_group, const std::filesystem::path& cwd) {
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> envs = merged_env(env);
  auto c_argv = c_array(argv);
  auto c_env = c_array(envs);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file actions run in the order added. A child that reads stdin sees end of file at once
  // instead of waiting on the test's own input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Needs descriptor 1 to be the log already, so it follows the open above.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Comes after the log is opened, so a relative log path is resolved in the parent's directory,
  // not in `cwd`.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive exec. Without this reset, a child of a test process that
  // ignores SIGTERM would not react to the one stop() sends.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (new_group) {
    // Group 0 means the child's own pid becomes the group id, which is what the kill(-pid) calls
    // below rely on.
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, c_argv[0], &actions, &attr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::filesystem::path& cwd) {
  TempDir scratch;
  const auto log = scratch / "output.log";
  const int pid = spawn(argv, env, log, false, cwd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  CommandResult out;
  // A child killed by a signal is reported as shells do it: SIGKILL, number 9, gives 137.
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  out.output = read_text(log);
  return out;
}

std::string run_checked(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                        const std::filesystem::path& cwd) {
  auto r = run_command(argv, env, cwd);
  if (r.exit_code != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error(cmd + "failed (" + std::to_string(r.exit_code) + "): " + r.output);
  }
  return r.output;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& log,
                                     const std::map<std::string, std::string>& env)
    : pid_(spawn(argv, env, log, true, {})) {}

BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& other) noexcept {
  // A self-move must not stop the child it is about to keep; otherwise the old child is stopped
  // before its id is overwritten.
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

BackgroundProcess::~BackgroundProcess() { stop(); }

namespace {

// True once the child has exited; it stays a zombie (not reaped), so its id
// and its process group's id cannot be reused meanwhile.
bool has_exited(int pid) {
  siginfo_t info{};
  // When the child is still running, WNOHANG makes waitid return 0 with si_pid left at 0, so the
  // comparison below yields false. ECHILD means there is no such child to wait for and counts as
  // exited.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// Stops what is left of the group while the leader's id is still held, then
// reaps the leader.
void finish(int pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool BackgroundProcess::running() {
  if (pid_ <= 0) return false;
  // Noticing the exit also cleans up: workers left in the group are killed, the leader is reaped
  // and the id is dropped, so a later stop() does nothing.
  if (has_exited(pid_)) {
    finish(pid_);
    pid_ = -1;
    return false;
  }
  return true;
}

void BackgroundProcess::stop() {
  if (pid_ <= 0) return;
  // The child leads its own process group (its id), so this reaches the
  // server and the workers it forked, and nothing else.
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!has_exited(pid_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Runs whether or not the leader left in time, so workers that outlived it are killed too.
  finish(pid_);
  pid_ = -1;
}

int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool wait_for_port(int port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try gets a new socket, because one whose connect failed cannot be portably reused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace gate::test
