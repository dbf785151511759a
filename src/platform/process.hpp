#pragma once
// Processes of the station: the path of the running executable, starting a
// further copy of it or another program that runs on independently, and
// following another process until it ends.
//
// A started copy inherits the environment and the working directory, and
// nothing else the station holds: no descriptor beyond the standard three,
// an empty signal mask and the default dispositions of the signals the
// station blocks or ignores (SIGTERM, SIGINT, SIGHUP, SIGPIPE). It is not
// waited for.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/expected.hpp"

namespace gate {

// The running executable's absolute path (as /proc/self/exe names it).
Expected<std::filesystem::path> current_executable();

struct SpawnOptions {
  // A session of its own: a Ctrl+C or hang-up in the station's terminal does
  // not reach it.
  bool new_session = false;
  // Standard input, output and error from and to /dev/null instead of the
  // station's, which may be a terminal or pipe that goes away first.
  bool detach_stdio = false;
  // Standard input from /dev/null (output and error stay as they are).
  bool null_stdin = false;
  // A descriptor that becomes the standard output (-1 keeps the station's):
  // a pipe end the caller holds and closes after the start.
  int stdout_fd = -1;
  // "NAME=value" entries added to the inherited environment (an entry
  // replaces an inherited variable of the same name).
  std::vector<std::string> extra_environment;
};

// Starts the running executable again (/proc/self/exe) with `argv0` as its
// program name followed by `args`. Returns the new process's id or the
// system's error text.
Expected<int> spawn_self(const std::filesystem::path& argv0, const std::vector<std::string>& args,
                         const SpawnOptions& options);

// Starts the program at `program` (no PATH search) with exactly `argv`
// (argv[0] is the name it sees). Returns its process id (the caller collects
// it) or the system's error text.
Expected<int> spawn_file(const std::filesystem::path& program, const std::vector<std::string>& argv,
                         const SpawnOptions& options);

// Starts another program, found through PATH by argv[0], with exactly these
// arguments (never through a shell). Returns its process id (the caller
// collects it) or the system's error text.
Expected<int> spawn_program(const std::vector<std::string>& argv, const SpawnOptions& options);

// Follows one process by id. Taken while the process runs, the process file
// descriptor keeps naming that process: a later process that reuses the id
// is never taken for it. Where process descriptors are not available the id
// itself is probed.
class ProcessWatch {
 public:
  explicit ProcessWatch(int pid);
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // Whether the process has not ended yet (an ended process that its parent
  // has not collected counts as ended).
  bool running();

 private:
  int pid_;
  int pidfd_ = -1;
  bool gone_ = false;
};

}  // namespace gate
