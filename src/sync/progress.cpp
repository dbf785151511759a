/*
 * Carries sync progress from libgit2-style callbacks to one process-wide sink, and cancel requests
 * back the other way. Transfer and checkout reports pass through a ProgressThrottle, which drops
 * those that come too soon, while a ProgressSpan publishes its start and end directly, so phase
 * boundaries are not lost to the interval. The sink and the cancel flag are shared by the whole
 * process.
 */
#include "sync/progress.hpp"

#include <string>

#include "platform/poison_mutex.hpp"
#include "platform/test_point.hpp"

namespace gate {

nlohmann::ordered_json to_json(const SyncProgress& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["phase"] = p.phase;
  out["received_bytes"] = p.received_bytes;
  out["received_objects"] = p.received_objects;
  out["indexed_objects"] = p.indexed_objects;
  out["total_objects"] = p.total_objects;
  out["done"] = p.done;
  return out;
}

// A missing key falls back to zero, empty or false, but a key holding the wrong type makes the
// JSON library throw.
SyncProgress progress_from_json(const nlohmann::json& j) {
  SyncProgress p;
  p.phase = j.value("phase", "");
  p.received_bytes = j.value("received_bytes", std::uint64_t{0});
  p.received_objects = j.value("received_objects", std::uint64_t{0});
  p.indexed_objects = j.value("indexed_objects", std::uint64_t{0});
  p.total_objects = j.value("total_objects", std::uint64_t{0});
  p.done = j.value("done", false);
  return p;
}

bool ProgressThrottle::offer(const SyncProgress& report, Clock::time_point now) {
  // A report offered while this throttle is still publishing one is dropped, not queued.
  if (in_use) return false;
  in_use = true;
  // The first report passes at once. A time earlier than the last report counts as too soon.
  if (last_report && (now < *last_report || now - *last_report < kProgressInterval)) {
    in_use = false;
    return false;
  }
  last_report = now;
  publish_sync_progress(report);
  in_use = false;
  return true;
}

bool on_transfer_progress(ProgressThrottle& throttle, const TransferStats& stats,
                          ProgressThrottle::Clock::time_point now) {
  if (test_point_armed()) reach_test_point(throttle.phase, std::to_string(stats.received_objects));
  throttle.offer(SyncProgress{throttle.phase, stats.received_bytes, stats.received_objects,
                              stats.indexed_objects, stats.total_objects, false},
                 now);
  // The flag is only read here, so the answer stays false until take_sync_cancel clears it,
  // whether or not the report was published.
  return !sync_cancel_flag().load();
}

void on_checkout_progress(ProgressThrottle& throttle, std::size_t completed, std::size_t total,
                          ProgressThrottle::Clock::time_point now) {
  // Checkout counts travel in the object fields: 3 of 10 files gives received_objects 3 and
  // total_objects 10.
  throttle.offer(SyncProgress{"checkout", 0, completed, 0, total, false}, now);
}

void checkout_progress_callback(const char* path, std::size_t completed, std::size_t total, void* payload) {
  reach_test_point("checkout", path != nullptr ? std::string_view(path) : std::string_view());
  if (payload == nullptr) return;
  on_checkout_progress(*static_cast<ProgressThrottle*>(payload), completed, total,
                       ProgressThrottle::Clock::now());
}

SyncProgress boundary_progress(const std::string& phase, bool done) {
  return SyncProgress{phase, 0, 0, 0, 0, done};
}

ProgressSpan::ProgressSpan(std::string phase) : closing_(boundary_progress(phase, true)) {
  publish_sync_progress(boundary_progress(phase, false));
}

void ProgressSpan::set_counts(const TransferStats& stats) {
  closing_.received_bytes = stats.received_bytes;
  closing_.received_objects = stats.received_objects;
  closing_.indexed_objects = stats.indexed_objects;
  closing_.total_objects = stats.total_objects;
}

void ProgressSpan::finish() {
  if (finished_) return;
  // Set before publishing, so the closing report goes out at most once.
  finished_ = true;
  publish_sync_progress(closing_);
}

namespace {

PoisonMutex<ProgressSink>& sink() {
  // Allocated once and not freed, so a report made during process exit still finds it.
  static auto* instance = new PoisonMutex<ProgressSink>();
  return *instance;
}

}  // namespace

void install_progress_sink(ProgressSink callback) {
  auto guard = sink().lock();
  if (!guard) return;
  **guard = std::move(callback);
}

void publish_sync_progress(const SyncProgress& progress) {
  // The guard is held while the sink runs, which lets the catch below poison the same lock.
  auto guard = sink().lock();
  if (!guard) return;
  if (!**guard) return;
  try {
    (**guard)(progress);
  } catch (...) {
    // A sink that failed silences progress for the rest of the process; the
    // transfer that reported goes on.
    guard->poison();
  }
}

std::atomic<bool>& sync_cancel_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void request_sync_cancel() { sync_cancel_flag().exchange(true); }

// Reads and clears in one atomic step: of two callers racing for one request, one gets true.
bool take_sync_cancel() { return sync_cancel_flag().exchange(false); }

}  // namespace gate
