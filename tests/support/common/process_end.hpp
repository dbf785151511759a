#pragma once
// Waits for a process to end, on its pidfd: readable once the process has
// exited (its files closed), whether or not its parent collected it.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace gate::test {

// Whether the process `pid` has ended within `within` (0: already).
inline bool process_ended_within(int pid, std::chrono::milliseconds within) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool gone = ::poll(&p, 1, static_cast<int>(within.count())) == 1;
  ::close(fd);
  return gone;
}

}  // namespace gate::test
