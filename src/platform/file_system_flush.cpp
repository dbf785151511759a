#include "platform/file_system_flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"

namespace gate {

namespace {

// Opens the path for reading only (a directory as such), never following a
// FIFO into a blocking open.
Expected<int> open_for_flush(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno_text(errno));
  return fd;
}

template <class Flush>
Status flush_with(const std::filesystem::path& path, Flush&& flush) {
  auto fd = open_for_flush(path);
  if (!fd) return fail(fd.error());
  const int rc = flush(*fd);
  const int err = errno;
  ::close(*fd);
  if (rc != 0) return fail(errno_text(err));
  return {};
}

}  // namespace

Status flush_file_system(const std::filesystem::path& path) {
  return flush_with(path, [](int fd) { return ::syncfs(fd); });
}

Status fsync_path(const std::filesystem::path& path) {
  return flush_with(path, [](int fd) { return ::fsync(fd); });
}

}  // namespace gate
