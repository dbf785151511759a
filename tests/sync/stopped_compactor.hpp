#pragma once
// The station's compactor stopped (SIGSTOP) once it has started: while one
// of these lives, the compactor that the test programs start (their main
// handles --gate-compactor) writes its pid to a file and stops itself.
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/common/file_wait.hpp"
#include "support/common/hang_bound.hpp"
#include "support/common/process_end.hpp"
#include "support/common/temp_dir.hpp"

namespace gate::test {

class CompactorStop {
 public:
  explicit CompactorStop(const std::filesystem::path& dir) : pid_file_(dir / "compactor.pid") {
    std::filesystem::remove(pid_file_);
    ::setenv("GATE_TEST_STOP_COMPACTOR", pid_file_.c_str(), 1);
  }
  ~CompactorStop() { ::unsetenv("GATE_TEST_STOP_COMPACTOR"); }
  CompactorStop(const CompactorStop&) = delete;
  CompactorStop& operator=(const CompactorStop&) = delete;

  // The compactor's pid once it has stopped itself; -1 when none started
  // within a bound that only ends a hung test.
  int stopped_pid() const {
    if (!wait_for_file(pid_file_, std::chrono::minutes(2))) return -1;
    int pid = -1;
    std::ifstream(pid_file_) >> pid;
    const std::filesystem::path stat = "/proc/" + std::to_string(pid) + "/stat";
    for (;;) {  // the pid is written right before the stop
      const std::string text = read_text(stat);
      const auto at = text.rfind(')') + 2;
      if (at >= text.size() || text[at] == 'T' || text[at] == 't') return pid;
      std::this_thread::yield();
    }
  }

 private:
  std::filesystem::path pid_file_;
};

// Whether the process ends (its parent may not have collected it yet)
// within a bound that only ends a hung test; `wait` false: whether it has
// ended already.
inline bool process_ended(int pid, bool wait = true) {
  return process_ended_within(pid, wait ? std::chrono::milliseconds(kHangBound) : std::chrono::milliseconds(0));
}

}  // namespace gate::test
