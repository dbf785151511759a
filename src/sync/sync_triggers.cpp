/*
 * Decides when a sync pass runs and on which thread. The poll loop, the one-shot start and
 * sync_now use detached threads that carry their own copy of AppState, while the binding reset
 * runs its pass on the calling thread. The loop drops the result of a pass and reads the failure
 * count back from the sync state to choose its next sleep. Only sync_now hands a pass's own result
 * to its caller, through a small shared answer object.
 */
#include "sync/sync_triggers.hpp"

#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "state/app_state.hpp"
#include "diagnostics/log.hpp"
#include "platform/crypto.hpp"
#include "sync/commands.hpp"
#include "sync/room_wait.hpp"
#include "sync/sync_pass.hpp"
#include "sync/sync_status.hpp"
#include "sync/sync_support.hpp"

namespace gate {

std::chrono::seconds poll_wait(std::optional<std::uint64_t> interval_seconds, std::optional<std::uint32_t> failures) {
  const std::uint64_t interval = interval_seconds.value_or(kPollFallbackIntervalSeconds);
  // The ceiling belongs to the back-off alone: an interval of 3600 s is kept in full while passes
  // succeed, but becomes 900 s after a failure.
  if (!failures || *failures == 0) return std::chrono::seconds(interval);
  const std::uint32_t exponent = std::min(*failures, kPollMaxBackoffExponent);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Shifting left by the exponent multiplies by 2^exponent; comparing with kMax shifted right
  // first shows whether bits would be lost. With an interval of 60, three failures give 60 << 3 =
  // 480 s, and four give 960, cut to 900. The capped exponent also keeps the shift below the width
  // of the type.
  const std::uint64_t product = interval > (kMax >> exponent) ? kMax : interval << exponent;
  return std::chrono::seconds(std::min(product, kPollBackoffCeilingSeconds));
}

std::chrono::milliseconds poll_jitter() {
  return std::chrono::milliseconds(random_below(kPollJitterSpanMs));
}

std::chrono::milliseconds next_poll_sleep(const AppState& app) {
  std::optional<std::uint64_t> interval;
  std::optional<std::uint32_t> failures;
  if (auto config = current_config(app)) interval = config->poll_interval_seconds;
  // The guard lives only for this statement, so the lock is free again before the wait is computed
  // and slept.
  if (auto guard = app.sync_state->lock()) failures = (*guard)->consecutive_failures;
  return poll_wait(interval, failures) + poll_jitter();
}

void run_sync_poll_loop(const AppState& app, const std::function<bool(std::chrono::milliseconds)>& sleep) {
  // The pass comes before the first sleep, so a start syncs at once. The wait is worked out after
  // each pass and thus reflects the failures that pass left behind. A `sleep` that answers false
  // at once gives exactly one pass.
  do {
    (void)perform_sync(app, SyncTrigger::Scheduled);
  } while (sleep(next_poll_sleep(app)));
}

void run_sync_once(const AppState& app) { (void)perform_sync(app, SyncTrigger::Scheduled); }

void spawn_sync_loop(const AppState& app) { spawn_sync_loop(app, [] {}); }

// The callback runs on the new thread ahead of the first pass, so its work does not delay the
// caller. The state is captured by copy because the detached thread may outlive the caller's
// reference.
void spawn_sync_loop(const AppState& app, std::move_only_function<void()> before_first_pass) {
  // A thread that cannot be created throws, which fails the start.
  std::thread([app, first = std::move(before_first_pass)]() mutable {
    first();
    run_sync_poll_loop(app, [](std::chrono::milliseconds wait) {
      sleep_watching_room(wait);
      return true;
    });
  }).detach();
}

void spawn_sync_once(const AppState& app) {
  try {
    std::thread([app] { run_sync_once(app); }).detach();
  } catch (const std::system_error& e) {
    // The poll loop's next pass reads the saved configuration.
    log_diagnostic(Level::Error, stage::kConfig, std::string("Sinkronisasi sekali jalan tidak dapat dimulai: ") +
                                                     e.what());
  }
}

Expected<nlohmann::ordered_json> sync_now_command(const AppState& app) {
  // The pass runs on a thread of its own, so that the command is answered
  // once the outcome is known while the pass goes on to compact the clone.
  // An abnormal end of the pass reaches the caller as before.
  struct Answer {
    // Shared by the waiting command and the pass's thread. It is held by shared_ptr because the
    // pass can still be running, and still call give, after the command has returned.
    std::mutex mutex;
    std::condition_variable given;
    std::optional<SyncNowResult> result;
    std::exception_ptr failure;
    bool done = false;
    void give(const SyncNowResult* r, std::exception_ptr e) {
      std::lock_guard lock(mutex);
      // The first answer wins. A pass may answer early, then again at its end, or throw after the
      // early answer; the later calls are dropped, since the waiting side may already be reading
      // the result without the lock's protection from a change.
      if (done) return;
      if (r != nullptr) result = *r;
      failure = std::move(e);
      done = true;
      given.notify_all();
    }
  };
  auto answer = std::make_shared<Answer>();
  try {
    std::thread([app, answer] {
      try {
        const SyncNowResult r =
            perform_sync(app, SyncTrigger::Manual, [answer](const SyncNowResult& early) { answer->give(&early, {}); });
        // Answers for a pass that ended without an early outcome; after an early one this call
        // does nothing.
        answer->give(&r, {});
      } catch (...) {
        answer->give(nullptr, std::current_exception());
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the pass runs right here, so the reply comes only when the whole pass is
    // over, compaction included.
    return to_json(perform_sync(app, SyncTrigger::Manual));
  }
  std::unique_lock lock(answer->mutex);
  // The predicate covers an answer given before the wait began, whose notification would be
  // missed, and wake-ups without cause.
  answer->given.wait(lock, [&answer] { return answer->done; });
  if (answer->failure) std::rethrow_exception(answer->failure);
  // The result is set here: give gets either a result or an exception, and the exception has just
  // been rethrown.
  return to_json(*answer->result);
}

Expected<nlohmann::ordered_json> reset_sync_bindings_command(const AppState& app) {
  auto sync_dir = access_sync_dir(app);
  if (!sync_dir) return fail(sync_dir.error());
  {
    // The guard must end with this block, because building the status further down takes the same
    // lock again.
    auto guard = app.sync_state->lock();
    if (!guard) return fail(guard.error());
    SyncState& state = **guard;
    // Counted before the table is cleared, for the log line below.
    const std::size_t dropped = state.revision_content_bindings.size();
    state.revision_content_bindings.clear();
    // This also ends the poll loop's back-off: unless a later pass fails, its next wait is the
    // plain interval.
    state.consecutive_failures = 0;
    state.last_result.reset();
    state.last_error_category.reset();
    state.last_error_message.reset();
    (void)write_sync_state(state, sync_state_path(*sync_dir));
    log_diagnostic(Level::Warn, stage::kConfig,
                   "Operator mereset binding sinkronisasi — " + std::to_string(dropped) +
                       " ikatan revisi↔isi dibuang; snapshot aktif " + state.active_revision.value_or("(belum ada)") +
                       " dipertahankan. Sampai tabel terisi ulang, snapshot yang diputar ulang tidak akan terdeteksi.");
  }
  (void)perform_sync(app, SyncTrigger::Scheduled);
  // The reply is the full status as it stands after the pass, not the result of the pass.
  auto status = build_sync_status(app);
  if (!status) return fail(status.error());
  return to_json(*status);
}

}  // namespace gate
