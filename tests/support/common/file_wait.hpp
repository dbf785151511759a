#pragma once
// Waiting for a file to appear: an inotify watch on its folder, so the test
// wakes when the file is made (or renamed into place), not at a poll.

#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace gate::test {

// True once `path` exists; false when it has not appeared within `bound`,
// which only ends a hung test.
inline bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds bound) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  ::inotify_add_watch(fd, path.parent_path().c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  const auto until = std::chrono::steady_clock::now() + bound;
  bool found = std::filesystem::exists(path);  // made before the watch
  while (!found) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      while (::read(fd, events, sizeof events) > 0) {
      }
    }
    found = std::filesystem::exists(path);
  }
  ::close(fd);
  return found;
}

}  // namespace gate::test
