#pragma once
// Child processes for the test servers: one-shot commands with their output,
// and background servers in a process group of their own that the owning
// test stops.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace gate::test {

struct CommandResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

// Runs argv[0] (an absolute path or a name found on PATH) and waits for it.
// `env` entries are added to (or replace) the test process's environment.
CommandResult run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                          const std::filesystem::path& cwd = {});

// Like run_command, but throws std::runtime_error with the output when the
// command does not exit with 0.
std::string run_checked(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                        const std::filesystem::path& cwd = {});

class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  // Starts the command in a new process group; stdout and stderr go to `log`.
  BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& log,
                    const std::map<std::string, std::string>& env = {});
  BackgroundProcess(BackgroundProcess&& other) noexcept;
  BackgroundProcess& operator=(BackgroundProcess&& other) noexcept;
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess();

  int pid() const { return pid_; }
  bool running();
  // Sends SIGTERM to the process group, waits up to 5 s, then SIGKILL.
  void stop();

 private:
  int pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();
// Waits until 127.0.0.1:port accepts connections; false after the timeout.
bool wait_for_port(int port, int timeout_ms);

}  // namespace gate::test
