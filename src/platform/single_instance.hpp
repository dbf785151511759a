#pragma once
// One running station per data directory.
//
// The first start holds an exclusive lock on `instance.lock` for its whole
// life (the kernel drops it when the process ends, however it ends), writes
// its process id into that file and listens on the Unix socket
// `instance.sock` beside it. A later start finds the lock taken and hands
// its arguments and working directory over the socket to the running one,
// which answers once it has dealt with them. A socket file left behind by a
// station that ended without removing it is stale: the next holder of the
// lock replaces it, so it never blocks a start.
//
// Only a peer running as the same user is answered.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/expected.hpp"
#include "platform/fs.hpp"

namespace gate {

inline constexpr std::string_view kInstanceLockName = "instance.lock";
inline constexpr std::string_view kInstanceSocketName = "instance.sock";

// What a second start tells the running one.
struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  // Takes the lock in `dir` (which must exist), or finds it taken by another
  // start. Fails with the system's error text when the directory or the lock
  // file cannot be opened. A start that holds the lock but cannot open its
  // socket still holds it; later starts then cannot hand over their message.
  static Expected<std::unique_ptr<SingleInstance>> claim(const std::filesystem::path& dir);

  // Stops answering and removes the socket (the first start only).
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True for the start that holds the lock.
  bool primary() const { return lock_.has_value(); }

  // The running station's process id as its lock file gives it (a later
  // start only); none when the file does not say.
  std::optional<int> running_pid() const;

  // The first start: answers later starts on a thread of its own; each
  // message is handed to `on_message` before the answer goes back.
  void serve(std::function<void(const InstanceMessage&)> on_message);

  // A later start: hands the message to the running station and waits for
  // its answer. The connection is retried until `timeout` has passed, as the
  // running station may still be opening its socket.
  Status notify(const InstanceMessage& message, std::chrono::milliseconds timeout) const;

 private:
  explicit SingleInstance(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path dir_;
  std::optional<FileLock> lock_;
  int dir_fd_ = -1;     // the directory, for socket paths too long to name directly
  int listen_fd_ = -1;  // the first start's socket
  std::thread server_;
};

}  // namespace gate
