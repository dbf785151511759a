#pragma once
// A short-lived helper process the station talks to: it is started with its
// arguments, /dev/null as its standard input and a pipe from its standard
// output (its standard error stays the station's), read line by line with a
// bounded wait, and ended with SIGKILL when the station stops waiting for
// it. It inherits the environment and nothing else the station holds (no
// descriptor beyond the three, an empty signal mask, default dispositions),
// as every program the station starts.
//
// The process is always collected: by wait(), or, once killed, by the
// destructor (a process stuck in the kernel that does not die at once is
// left to a collector thread, so the station never waits on it).
//
// Every helper not yet collected is listed process-wide, so that the
// station's last step before it ends (end_child_processes) ends them all: a
// process that ends without unwinding the threads that wait for their
// helpers would otherwise leave a stopped or hung helper behind.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace gate {

// SIGKILL to every helper started through ChildProcess and not yet
// collected. For the end of the process: the handles stay as they are.
void end_child_processes();

class ChildProcess {
 public:
  // Starts `program` with `argv` (argv[0] is the name it sees).
  static Expected<ChildProcess> start(const std::filesystem::path& program, const std::vector<std::string>& argv);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int pid() const { return pid_; }

  enum class Read { Line, Timeout, End };
  // The next line of the standard output without its line feed: waits at
  // most `timeout` for it. A line longer than `max_line` bytes ends the
  // output (End). End also when the output closed.
  Read read_line(std::string& line, std::chrono::milliseconds timeout, std::size_t max_line = 1 << 20);

  // Ends the process (SIGKILL) and collects it.
  void kill();

  // Waits for the process to end by itself; its exit status (128 + the
  // signal's number when a signal ended it), none after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  // The process's peak resident size once wait() collected it (the
  // kernel's maximum resident set size of the child); none before.
  std::optional<std::uint64_t> peak_resident_bytes() const { return peak_resident_; }

  // The bytes the process has read and written through system calls so far
  // (/proc/<pid>/io); none where that cannot be read.
  std::optional<std::uint64_t> io_bytes() const;

  // The processor time the process has used so far, user and system
  // (/proc/<pid>/stat, in clock ticks); none where that cannot be read. A
  // process that waits on a device uses none: this tells a busy process
  // from a stuck one.
  std::optional<std::chrono::milliseconds> cpu_time() const;

 private:
  ChildProcess(int pid, int output) : pid_(pid), output_(output) {}

  int pid_ = -1;
  int output_ = -1;
  bool collected_ = false;
  std::optional<std::uint64_t> peak_resident_;
  std::string pending_;
};

// The helper's side: writes `line` and a line feed to its standard output,
// whole (a station that stopped listening ends the write quietly).
void write_output_line(std::string_view line);

}  // namespace gate
