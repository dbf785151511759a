#pragma once
// File-system stand-ins for the station's platform needs on Linux.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace gate {

inline constexpr std::string_view kAppIdentifier = "id.velastor.gate-desktop";

// The per-user data directory: $XDG_DATA_HOME/id.velastor.gate-desktop, or
// ~/.local/share/id.velastor.gate-desktop when XDG_DATA_HOME is unset or not
// absolute. Fails when neither it nor HOME can be resolved. Nothing is
// created here.
Expected<std::filesystem::path> resolve_data_dir();

// Creates a directory and its missing parents with mode 0700 (an existing
// directory is success). Returns the system's error text on failure.
Status create_private_dir(const std::filesystem::path& dir);

// Creates the directory like create_private_dir; "hidden" has no meaning on
// Linux, so nothing more happens.
Status create_hidden_dir(const std::filesystem::path& dir);

// Reads a whole file of the data directory. Only a regular file is read: the
// open never blocks (a FIFO or a device in its place is refused at once, not
// waited on), and a file larger than `max_bytes` is refused without reading
// it whole. A missing file is reported with `missing` set, one beyond the
// bound with `too_large` set.
struct ReadError {
  bool missing = false;
  bool too_large = false;
  std::string message;  // the system's error text, or what was refused
};
inline constexpr std::size_t kDefaultReadLimit = 16u * 1024u * 1024u;
std::expected<std::string, ReadError> read_file(const std::filesystem::path& path,
                                                std::size_t max_bytes = kDefaultReadLimit);

// Replaces a file's whole content atomically: writes a temporary file (0600)
// in the same directory, fsyncs it, renames it over the target and fsyncs
// the directory. On failure the old file is untouched and the temporary file
// is removed.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
// The same through a temporary file the caller names (in the target's
// directory, not existing yet).
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         const std::filesystem::path& tmp);

// Appends bytes to a file (created 0600 when missing) with one write call.
Status append_file(const std::filesystem::path& path, std::string_view bytes);

// The text of errno, as strerror gives it.
std::string errno_text(int err);

// An exclusive cross-process lock on a file, held until destruction. The
// descriptor is O_CLOEXEC, so child processes never inherit the lock.
class FileLock {
 public:
  enum class Error { Busy, Io };
  struct Failure {
    Error kind;
    std::string message;
  };

  // Tries once, without waiting.
  static std::expected<FileLock, Failure> try_acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  void release();
  bool held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace gate
