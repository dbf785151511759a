#pragma once
// Files that are not regular files, put where a reader expects one: a FIFO
// (whose plain open waits for a writer) and a symbolic link to /dev/zero
// (endless bytes); and the mode bits of a path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace gate::test {

// The permission bits (with set-id and sticky bits) of a path, not following
// a final symbolic link.
inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

inline void make_fifo(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path.string());
}

inline void link_to_dev_zero(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::create_symlink("/dev/zero", path);
}

// Frees a reader stuck opening the FIFO, so that a reader that blocks makes
// the test fail instead of hanging: after `patience` it opens the write end
// (which succeeds only while a reader waits) and closes it at once, so the
// stuck reader sees an empty file. Stops early when the object goes away;
// a path that is no FIFO is left alone.
class FifoRescuer {
 public:
  explicit FifoRescuer(std::filesystem::path fifo, std::chrono::milliseconds patience = std::chrono::seconds(5))
      : thread_([this, fifo = std::move(fifo), patience] {
          const auto until = std::chrono::steady_clock::now() + patience;
          while (!done_ && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          struct stat st {};
          const bool is_fifo = ::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
          while (!done_ && is_fifo) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
              ::close(fd);
              rescued_ = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~FifoRescuer() {
    done_ = true;
    thread_.join();
  }
  FifoRescuer(const FifoRescuer&) = delete;
  FifoRescuer& operator=(const FifoRescuer&) = delete;

  // True when a reader had to be freed.
  bool rescued() const { return rescued_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> rescued_{false};
  std::thread thread_;
};

}  // namespace gate::test
