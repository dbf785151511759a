#pragma once
// What the benchmarks share: the event they measure against (bench_event.hpp),
// a temporary folder, the figures they print, how a broken run ends, and a
// run of this program in a process of its own.
#include <errno.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_event.hpp"

namespace gate::bench {

// A new folder /tmp/bench-<name>-XXXXXX holding an empty access-sync/.
inline std::filesystem::path fresh_bench_dir(const std::string& name) {
  std::string tmpl = "/tmp/bench-" + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "bench: mkdtemp failed\n");
    std::exit(1);
  }
  std::filesystem::create_directories(std::filesystem::path(tmpl) / "access-sync");
  return tmpl;
}

// Ends a run that cannot go on with "<program>: <what>" on standard error.
[[noreturn]] inline void die(const std::string& what, int status = 1) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(status);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};

inline Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// This program again with `args` after its own path and the environment
// `envp`, in a process of its own, from its spawn to the first line it
// prints (the line ends the span, not the process's exit): the seconds and
// that line. posix_spawn, not fork: a fork would leave the caller's heap
// copy-on-write and so slow down what it measures afterwards. Dies with
// `failure` when the process cannot start, prints nothing or fails.
struct SelfRun {
  double seconds = 0;
  std::string line;
};
inline SelfRun run_self_to_first_line(std::vector<std::string> args, char* const* envp, const std::string& failure) {
  int out[2];
  if (::pipe(out) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv{self.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  const int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die(failure);
  ::close(out[1]);
  SelfRun run;
  char buf[64];
  for (ssize_t n; run.line.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    run.line.append(buf, static_cast<std::size_t>(n));
  }
  run.seconds = seconds_since(start);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || run.line.empty()) die(failure);
  return run;
}

// The middle of the samples (the upper one of an even count).
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The load averages over 1 and 5 minutes, "one/five".
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + "/" + five;
}

// One run of a pair, the order alternating with the run's number so that
// a load that changes during the run hits both sides alike.
inline void interleaved(int run, const std::function<void()>& floor_run, const std::function<void()>& station_run) {
  if (run % 2 == 0) {
    floor_run();
    station_run();
  } else {
    station_run();
    floor_run();
  }
}

// A word for the shell, in single quotes (the bench's own paths hold none).
inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Runs a shell command; the bench ends when it fails.
inline void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

}  // namespace gate::bench
