/*
 * Wraps the POSIX file calls for private directories, bounded reads, atomic replacement, appending
 * and locking, and hands failures back as values carrying the system's error text. Close and
 * unlink may overwrite errno, so each path takes the error before it cleans up. Files are created
 * with mode 0600 and directories with 0700, and descriptors are opened close-on-exec so that a
 * program started meanwhile does not inherit them.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/crypto.hpp"

namespace gate {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::system_category().message(err); }

Expected<fs::path> resolve_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is passed over, since the result would otherwise depend on the
  // working directory.
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / std::string(kAppIdentifier);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    return fail("Direktori data pengguna tidak ditemukan: HOME dan XDG_DATA_HOME belum diatur.");
  }
  return fs::path(home) / ".local" / "share" / std::string(kAppIdentifier);
}

Status create_private_dir(const fs::path& dir) {
  if (dir.empty()) return fail(errno_text(ENOENT));
  std::error_code ec;
  // An existing directory ends the recursion and keeps the mode it has.
  if (fs::is_directory(dir, ec)) return {};
  const fs::path parent = dir.parent_path();
  // A bare relative name has an empty parent, and "/" is its own parent; without both tests the
  // recursion would not end properly.
  if (!parent.empty() && parent != dir) {
    if (auto st = create_private_dir(parent); !st) return st;
  }
  // EEXIST can mean that another process made the directory first, or that a file has the name.
  // The check that follows tells them apart and reports the file as ENOTDIR.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  if (!fs::is_directory(dir, ec)) return fail(errno_text(ENOTDIR));
  return {};
}

Status create_hidden_dir(const fs::path& dir) { return create_private_dir(dir); }

std::expected<std::string, ReadError> read_file(const fs::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(ReadError{err == ENOENT, false, errno_text(err)});
  }
  // The caller builds the error, errno text included, before this runs, so the close cannot change
  // it.
  const auto refuse = [fd](ReadError error) {
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(ReadError{false, false, errno_text(errno)});
  if (S_ISDIR(st.st_mode)) return refuse(ReadError{false, false, errno_text(EISDIR)});
  // The type is tested on the open descriptor, not the path, so what is read is what was tested
  // even if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) return refuse(ReadError{false, false, "not a regular file"});
  const auto too_large = [max_bytes] {
    return ReadError{false, true, "file is larger than " + std::to_string(max_bytes) + " bytes"};
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return refuse(too_large());

  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  // Asks for at most one byte past the bound, enough to notice an excess. With max_bytes 10 and 8
  // bytes read, room is 10 - 8 + 1 = 3; receiving all three makes 11 and the file is refused.
  for (;;) {
    // A file that grows while it is read is still held to the bound.
    const std::size_t room = std::min(sizeof buf, max_bytes - std::min(max_bytes, out.size()) + 1);
    const ssize_t n = ::read(fd, buf, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(ReadError{false, false, errno_text(errno)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return refuse(too_large());
  }
  ::close(fd);
  return out;
}

namespace {

// One write may take only part of the bytes, so the view is shortened by what was taken until
// nothing is left. An interrupted call is repeated.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// For "a/b.json" the temporary file is "a/.b.json.", up to eight characters of a UUID, and ".tmp".
// It shares the target's directory because rename cannot cross file systems.
Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string name = ".";
  name += path.filename().string();
  name += '.';
  name += uuid_v4().substr(0, 8);
  name += ".tmp";
  return write_file_atomic(path, bytes, dir / name);
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, const fs::path& tmp) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // O_EXCL makes an existing file at `tmp` an error. That return comes before any cleanup, so a
  // file this call did not create is not removed.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text(errno));
  auto cleanup = [&](std::string message) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(message));
  };
  if (auto st = write_all(fd, bytes); !st) return cleanup(st.error());
  // The content must reach the disk before the rename; otherwise a power cut could leave the
  // target's name on an empty or partial file.
  if (::fsync(fd) != 0) return cleanup(errno_text(errno));
  // On Linux the descriptor is gone even when close reports an error, so this branch only unlinks;
  // a second close could hit a descriptor another thread has just received.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  // The new content is already in place, so flushing the directory is best effort and does not
  // alter the result.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// O_APPEND places the bytes at the file's current end. A short write is reported as ENOSPC, and
// the part already written stays in the file.
Status append_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text(errno));
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  const int err = errno;
  ::close(fd);
  if (n < 0) return fail(errno_text(err));
  if (static_cast<std::size_t>(n) != bytes.size()) return fail(errno_text(ENOSPC));
  return {};
}

std::expected<FileLock, FileLock::Failure> FileLock::try_acquire(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Failure{Error::Io, errno_text(errno)});
  // flock ties the lock to this open of the file, so a second attempt in the same process is Busy
  // too. The lock file itself stays on disk after release.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(Failure{Error::Busy, errno_text(err)});
    return std::unexpected(Failure{Error::Io, errno_text(err)});
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Drops the lock held so far before taking the other's; without the self test, an object
  // assigned to itself would lose its lock.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

// May be called repeatedly: fd_ becomes -1, so the destructor does not close a descriptor number
// since reused.
void FileLock::release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace gate
