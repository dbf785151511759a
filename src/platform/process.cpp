/*
 * Starts child processes and follows processes by id. The three public starters differ only in the
 * path, the PATH search and the argument list they pass to one shared spawn(), which sets up
 * descriptors, signals and environment, then returns the child's id or an error text. ProcessWatch
 * works apart from them on a given id: it holds a process descriptor where the kernel grants one
 * and otherwise probes the id. Once it has seen the process gone, it keeps that answer.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/fs.hpp"

extern char** environ;

namespace gate {

namespace fs = std::filesystem;

Expected<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  if (!exe.is_absolute()) return fail(errno_text(ENOENT));
  return exe;
}

namespace {

// posix_spawn's own objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// argv[0] is the program's name; `path` is what is started (searched for
// through PATH when `search` is set).
Expected<int> spawn(const char* path, bool search, std::vector<std::string> words, const SpawnOptions& options) {
  // argv holds bare pointers into `words`, which is this function's own copy, so the strings must
  // stay unchanged until the spawn call has returned.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (options.detach_stdio) {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (options.null_stdin) posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the child in the order added. This dup2 follows the /dev/null opens, so
  // stdout_fd wins over detach_stdio for the output, and it precedes the closing of everything
  // from 3 up, which would take stdout_fd away.
  if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, options.stdout_fd, 1);
  // Locks, sockets and files of the station stay with the station.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // The mask and the default set below count only because these flags name them. An ignored signal
  // stays ignored across exec, so SIGPIPE would otherwise remain ignored in the child.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<std::string> extra = options.extra_environment;
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto replaced = [&entry](const std::string& added) {
      const auto eq = added.find('=');
      // The comparison includes the "=": an added "PATH=/x" has eq 4, so five characters must
      // match, which drops "PATH=/bin" but keeps "PATHS=1". An added entry without "=" replaces
      // nothing, as no size exceeds npos.
      return entry.size() > eq && entry.substr(0, eq + 1) == std::string_view(added).substr(0, eq + 1);
    };
    if (std::none_of(extra.begin(), extra.end(), replaced)) envp.push_back(*e);
  }
  for (auto& added : extra) envp.push_back(added.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = search ? ::posix_spawnp(&pid, path, &setup.actions, &setup.attr, argv.data(), envp.data())
                        : ::posix_spawn(&pid, path, &setup.actions, &setup.attr, argv.data(), envp.data());
  // The posix_spawn calls return the error number instead of setting errno.
  if (rc != 0) return fail(errno_text(rc));
  return static_cast<int>(pid);
}

}  // namespace

Expected<int> spawn_self(const fs::path& argv0, const std::vector<std::string>& args, const SpawnOptions& options) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(argv0.string());
  words.insert(words.end(), args.begin(), args.end());
  return spawn("/proc/self/exe", false, std::move(words), options);
}

Expected<int> spawn_file(const fs::path& program, const std::vector<std::string>& argv, const SpawnOptions& options) {
  return spawn(program.c_str(), false, argv, options);
}

Expected<int> spawn_program(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return fail(errno_text(ENOENT));
  const std::string program = argv[0];
  return spawn(program.c_str(), true, argv, options);
}

ProcessWatch::ProcessWatch(int pid) : pid_(pid) {
  if (pid <= 0) {
    // Not an id a process can have (0, or beyond the id range).
    gone_ = true;
    return;
  }
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
  if (fd >= 0) {
    pidfd_ = static_cast<int>(fd);
    ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
  } else if (errno == ESRCH || errno == EINVAL) {
    gone_ = true;
  }
  // Otherwise (no process descriptors here): probe the id.
}

ProcessWatch::~ProcessWatch() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ProcessWatch::running() {
  if (gone_) return false;
  if (pidfd_ >= 0) {
    // A process descriptor turns readable when its process ends, even before the parent collects
    // it. The zero timeout makes this a check that does not wait.
    pollfd p{pidfd_, POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) gone_ = true;
    return !gone_;
  }
  // Signal 0 delivers nothing and only tests the id. A failure such as EPERM still means that a
  // process exists, so ESRCH alone counts as gone.
  if (::kill(static_cast<pid_t>(pid_), 0) != 0 && errno == ESRCH) gone_ = true;
  return !gone_;
}

}  // namespace gate
