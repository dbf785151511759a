/*
 * Starts a program with posix_spawn under a StationHome's environment and watches it, or another
 * process, from outside through waitpid, /proc and log files. The start functions all end in
 * start_command, which merges the environment, sends the standard streams to files and returns a
 * Station that holds the pid. Waiting is polling every 20 ms, in wait_exit by itself and elsewhere
 * through eventually. A ProcessSweeper has to exist before a station's processes are orphaned,
 * because its destructor finds them by following parent ids down from the test process.
 */
#include "support/station/station.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace gate::test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so callers see a vanished process or a
// log not yet written as empty text. Reading to the end of the stream, not by size, matters under
// /proc, where files report a size of 0.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const auto end = bytes.find('\0', start);
    // Without a further NUL, end is npos and substr clamps the count to the rest of the bytes.
    // "a\0\0b\0" gives "a", "" and "b": empty entries in the middle stay, the closing NUL adds
    // none.
    out.push_back(bytes.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Parent id and state of a process from /proc/<pid>/stat; none when gone.
struct ProcStat {
  int ppid = 0;
  char state = '?';
};
std::optional<ProcStat> proc_stat(int pid) {
  const std::string text = read_all("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold blanks and parentheses, so fields
  // are counted from the last one. In "12 (sh) S 7 12" it is at 6, the state at 8 and the parent
  // id at 10.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return std::nullopt;
  ProcStat stat;
  stat.state = text[close + 2];
  stat.ppid = std::atoi(text.c_str() + close + 4);
  return stat;
}

// Every process below `root`, parents before their children.
std::vector<int> descendants(int root) {
  // One pass over /proc builds the parent-to-children table, then the walk starts at `root`, which
  // is not part of the result. With 2 and 3 below 1 and 4 below 3, root 1 gives 2, 3, 4.
  std::map<int, std::vector<int>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    // A process that ended since the folder was listed has no stat any more and is skipped.
    if (const auto stat = proc_stat(pid)) children[stat->ppid].push_back(pid);
  }
  std::vector<int> out;
  std::vector<int> queue{root};
  while (!queue.empty()) {
    const int parent = queue.back();
    queue.pop_back();
    for (int child : children[parent]) {
      out.push_back(child);
      queue.push_back(child);
    }
  }
  return out;
}

}  // namespace

fs::path station_executable() { return GATE_STATION_EXE; }

StationHome::StationHome() {
  // Both folders must exist before a start: the child changes into home(), and opening its output
  // files creates the files but not their folder.
  fs::create_directories(home());
  fs::create_directories(output_dir());
  env["HOME"] = home().string();
  env["XDG_DATA_HOME"] = data_home().string();
  env["XDG_CONFIG_HOME"] = config_home().string();
  // No value means that start_command erases the variable; an empty string would leave it set in
  // the station.
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  env["GATE_STATION_TRANSPORT"] = std::nullopt;
  env["GATE_STATION_PORT"] = std::nullopt;
  env["GATE_STATION_TOKEN"] = std::nullopt;
  env["GATE_TEST_WATCHDOG_TIMING"] = "100,300";
  // Reporting stays off the network unless a test configures it.
  env["DEV"] = std::nullopt;
}

fs::path StationHome::data_dir() const { return data_home() / "id.velastor.gate-desktop"; }
fs::path StationHome::sync_dir() const { return data_dir() / "access-sync"; }

Station Station::start(const StationHome& home, const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> command{station_executable().string()};
  command.insert(command.end(), args.begin(), args.end());
  return start_command(home, command, env);
}

Station Station::start_program(const fs::path& executable, const StationHome& home,
                               const std::vector<std::string>& args,
                               const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> command{executable.string()};
  command.insert(command.end(), args.begin(), args.end());
  return start_command(home, command, env);
}

Station Station::start_command(const StationHome& home, const std::vector<std::string>& command,
                               const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    // Cut at the first '=', so a value may contain more of them.
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The home's changes go first, so `env` has the last word: it can set DISPLAY again although the
  // home removes it.
  for (const auto* changes : {&home.env, &env}) {
    for (const auto& [name, value] : *changes) {
      if (value) {
        vars[name] = *value;
      } else {
        vars.erase(name);
      }
    }
  }
  std::vector<std::string> env_words;
  for (const auto& [name, value] : vars) env_words.push_back(name + "=" + value);
  std::vector<std::string> argv_words = command;
  std::vector<char*> c_env, c_argv;
  // The pointers lead into the strings of env_words and argv_words. Both vectors must be complete
  // by now and stay unchanged until the spawn, since growing one would move its strings.
  for (auto& w : env_words) c_env.push_back(w.data());
  c_env.push_back(nullptr);
  for (auto& w : argv_words) c_argv.push_back(w.data());
  c_argv.push_back(nullptr);

  // One count for all homes of the test process, so a second station in the same home gets its own
  // pair of files.
  static int counter = 0;
  const std::string tag = std::to_string(++counter);
  const fs::path out = home.output_dir() / ("station-" + tag + ".out");
  const fs::path err = home.output_dir() / ("station-" + tag + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order added, so the output files are opened before the folder changes.
  posix_spawn_file_actions_addchdir_np(&actions, home.home().c_str());
  pid_t pid = -1;
  // The program is a path, not looked up in PATH, and it is resolved after the change of folder: a
  // relative one would be sought below home(). Errors come back as the return value, not in errno.
  const int rc = ::posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start gate-station: " + std::string(std::strerror(rc)));
  return Station(pid, out, err);
}

std::optional<int> Station::wait_exit(std::chrono::milliseconds timeout) {
  // An exit can be collected only once, so later calls answer from the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // A negative result means the process is no child to wait for, for example because the sweeper
    // collected it; that also gives none. The deadline is checked after waitpid, so a timeout of 0
    // still polls once.
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Station::signal(int sig) const {
  // Once the exit is collected the kernel may give the pid to another process, so nothing is sent
  // any more.
  if (!status_) ::kill(pid_, sig);
}

std::string Station::out() const { return read_all(out_); }
std::string Station::err() const { return read_all(err_); }

ProcessSweeper::ProcessSweeper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

ProcessSweeper::~ProcessSweeper() {
  // A watchdog may start a station between two rounds; that one is found
  // in the next round, below the test process.
  for (int round = 0; round < 50; ++round) {
    // Killing a parent hands its children to this process, so the tree is read afresh in each
    // round. The 50 rounds limit the sleeping to about a second.
    const auto pids = descendants(::getpid());
    bool any_alive = false;
    for (int pid : pids) {
      if (process_alive(pid)) {
        any_alive = true;
        ::kill(pid, SIGKILL);
      }
    }
    // Collects any ended child, also one a Station stands for; its wait_exit then finds a status
    // only if it had stored one before.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // A round that killed something never finishes the sweep; it takes one that found nothing
    // alive and left no uncollected process behind.
    if (!any_alive && descendants(::getpid()).empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool process_alive(int pid) {
  const auto stat = proc_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

bool wait_process_gone(int pid, std::chrono::milliseconds timeout) {
  return eventually([pid] { return !process_alive(pid); }, timeout);
}

namespace {
std::uint64_t status_mask(int pid, const std::string& key) {
  std::istringstream in(read_all("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // "SigBlk:" is cut off and stoull skips the tab: a mask of 4000 in hexadecimal is bit 14,
    // signal 15 (SIGTERM). A process that has gone has no such line and ends in the exception
    // below.
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
  }
  throw std::runtime_error("no " + key + " for pid " + std::to_string(pid));
}
}  // namespace

std::uint64_t blocked_signals(int pid) { return status_mask(pid, "SigBlk"); }
std::uint64_t ignored_signals(int pid) { return status_mask(pid, "SigIgn"); }

std::vector<std::string> process_cmdline(int pid) {
  return split_nul(read_all("/proc/" + std::to_string(pid) + "/cmdline"));
}

std::vector<std::string> mapped_files(int pid) {
  std::set<std::string> files;
  std::istringstream in(read_all("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(in, line);) {
    // The columns before the path hold no slash, so anonymous memory and entries such as [heap]
    // drop out. A file mapped in several segments has several lines, which the set merges.
    const auto slash = line.find('/');
    if (slash != std::string::npos) files.insert(line.substr(slash));
  }
  return {files.begin(), files.end()};
}

std::vector<std::string> window_libraries_mapped(int pid) {
  static const std::vector<std::string> prefixes = {"libgtk-3.",  "libgdk-3.",    "libwebkit2gtk-",
                                                    "libjavascriptcoregtk-", "libsoup-", "gate-station-window."};
  std::vector<std::string> out;
  for (const auto& file : mapped_files(pid)) {
    const std::string name = fs::path(file).filename().string();
    for (const auto& prefix : prefixes) {
      // Only the file name is compared, not its folder. No prefix begins another, so a file is
      // added at most once.
      if (name.starts_with(prefix)) out.push_back(file);
    }
  }
  return out;
}

std::map<std::string, std::string> process_environment_of(int pid) {
  std::map<std::string, std::string> out;
  for (const auto& entry : split_nul(read_all("/proc/" + std::to_string(pid) + "/environ"))) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // Looked at only after a failed check, so the condition runs at least once, even with a
    // timeout of 0.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> watchdog_log_messages(const StationHome& home) {
  std::vector<std::string> out;
  std::istringstream in(read_all(home.sync_dir() / "logs" / "watchdog.log"));
  for (std::string line; std::getline(in, line);) {
    // The time stamp ends at the first blank, so it must not contain one itself; a line without a
    // blank is kept whole.
    const auto blank = line.find(' ');
    out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
  }
  return out;
}

bool wait_for_watchdog_started(const StationHome& home, std::size_t count) {
  return eventually([&] {
    // Counts from the start of the log at every poll, so `count` includes start-ups from before
    // this call: after one restart in the same home it is 2.
    std::size_t seen = 0;
    for (const auto& message : watchdog_log_messages(home)) {
      if (message.starts_with("pengawas berjalan (pid ")) ++seen;
    }
    return seen >= count;
  });
}

std::optional<int> pid_in_watchdog_log(const StationHome& home, const std::string& prefix) {
  std::optional<int> pid;
  for (const auto& message : watchdog_log_messages(home)) {
    if (!message.starts_with(prefix)) continue;
    const auto open = message.rfind("(pid ");
    if (open == std::string::npos || message.back() != ')') continue;
    // Skips the five characters of "(pid " and atoi stops at the bracket: "(pid 42)" gives 42. The
    // loop runs on, so a later match replaces this one.
    pid = std::atoi(message.c_str() + open + 5);
  }
  return pid;
}

}  // namespace gate::test
