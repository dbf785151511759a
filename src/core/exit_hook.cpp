/*
 * Writes the clean-exit marker and passes one exit request to waiters and callbacks, with one
 * mutex guarding the flag and the callback list.
 */
#include "core/exit_hook.hpp"

#include "platform/fs.hpp"

namespace gate {

void write_clean_exit_marker(const std::filesystem::path& sync_dir) {
  (void)write_file_atomic(sync_dir / std::string(kCleanExitMarkerName), "clean\n");
}

void handle_run_event(const AppState& app, RunEvent event) {
  if (event != RunEvent::ExitRequested && event != RunEvent::Exit) return;
  auto dir = access_sync_dir(app);
  if (!dir) return;
  write_clean_exit_marker(*dir);
}

void ExitRequests::request() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (requested_) return;
    requested_ = true;
    // The callbacks run after the lock is released, so one may call requested() or on_request()
    // without deadlocking.
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& callback : callbacks) callback();
}

bool ExitRequests::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void ExitRequests::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return requested_; });
}

void ExitRequests::on_request(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    // Tested under the lock request() takes, so a callback is either queued before the swap or run
    // below, never lost.
    if (!requested_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

}  // namespace gate
