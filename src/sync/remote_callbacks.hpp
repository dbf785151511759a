#pragma once
// The libgit2 callbacks of one transfer or connection: SSH credentials and
// host-key pinning for SSH sources (none for other sources), and transfer
// progress with cancellation when a throttle is given.
//
// The clone stores its sources without user information; the callbacks
// hand libgit2 the full URL (with a password, if any) only in memory, as the
// remote's instance URL just before it connects.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <git2.h>

#include "config/sync_config.hpp"
#include "sync/progress.hpp"

namespace gate {

class RemoteCallbacks {
 public:
  // `throttle` may be null (a connection without progress); it must outlive
  // the callbacks.
  RemoteCallbacks(std::filesystem::path sync_dir, SyncConfig config, std::string url,
                  ProgressThrottle* throttle = nullptr);
  RemoteCallbacks(const RemoteCallbacks&) = delete;
  RemoteCallbacks& operator=(const RemoteCallbacks&) = delete;

  // Sets the callbacks and the payload (this object) into libgit2's record.
  void apply(git_remote_callbacks& callbacks);

  bool is_ssh() const { return ssh_; }
  const std::string& fallback_user() const { return user_; }
  const std::string& pinned_host() const { return host_; }

 private:
  static int on_credentials(git_credential** out, const char* url, const char* username_from_url,
                            unsigned int allowed_types, void* payload);
  static int on_certificate(git_cert* cert, int valid, const char* host, void* payload);
  static int on_transfer(const git_indexer_progress* stats, void* payload);
  static int on_remote_ready(git_remote* remote, int direction, void* payload);

  std::filesystem::path sync_dir_;
  SyncConfig config_;
  std::string url_;
  ProgressThrottle* throttle_;
  bool ssh_;
  std::string user_;
  std::string host_;
  int key_requests_ = 0;  // on the current connection
  std::optional<ProgressThrottle::Clock::time_point> last_disk_check_;
};

std::unique_ptr<RemoteCallbacks> build_remote_callbacks(const std::filesystem::path& sync_dir,
                                                        const SyncConfig& config, const std::string& url,
                                                        ProgressThrottle* throttle = nullptr);

// Fetch options carrying the callbacks (which must outlive the options).
// FETCH_HEAD is not written (it would name the source with its password);
// every other setting is libgit2's default.
git_fetch_options build_fetch_options(RemoteCallbacks& callbacks);

}  // namespace gate
