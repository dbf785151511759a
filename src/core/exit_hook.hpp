#pragma once
// The station's orderly exit. Whatever asks for it (a termination signal, a
// closed window) calls ExitRequests::request; the serving loop returns, and
// the entry then passes the exit events to handle_run_event, which writes
// the clean-exit marker so that the watchdog ends quietly. A crash or a
// SIGKILL never gets here and leaves no marker.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <filesystem>
#include <string_view>

#include "state/app_state.hpp"

namespace gate {

// The marker in the access-sync directory, content "clean\n".
inline constexpr std::string_view kCleanExitMarkerName = "clean-exit";

// Writes the marker (creating or replacing it); failures are ignored.
void write_clean_exit_marker(const std::filesystem::path& sync_dir);

// The events of the station's run that the exit hook cares about; both come
// at every orderly exit, in this order.
enum class RunEvent { ExitRequested, Exit };

// Writes the clean-exit marker into the access-sync directory. Does nothing
// while the directory is not set (or its lock is poisoned); never fails
// visibly. Called twice per exit; the marker's content is the same.
void handle_run_event(const AppState& app, RunEvent event);

// The one request to end the station, from any thread. The first request
// counts; later ones change nothing.
class ExitRequests {
 public:
  void request();
  bool requested() const;
  // Blocks until an exit is requested.
  void wait() const;
  // Runs `callback` once the exit is requested: at once, on this thread, when
  // it already is; otherwise on the requesting thread. For a serving loop
  // that must be told to stop.
  void on_request(std::function<void()> callback);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool requested_ = false;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace gate
