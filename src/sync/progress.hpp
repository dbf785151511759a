#pragma once
// Transfer and checkout progress: the report pushed to the UI as
// "access-sync://progress", the per-transfer throttle (one report per 250 ms),
// the process-wide sink the reports leave through, and the process-wide
// cancel flag that stops a running transfer.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gate {

struct SyncProgress {
  std::string phase;  // "clone", "fetch", "seed" or "checkout"
  std::uint64_t received_bytes = 0;
  std::uint64_t received_objects = 0;
  std::uint64_t indexed_objects = 0;
  std::uint64_t total_objects = 0;
  bool done = false;

  bool operator==(const SyncProgress&) const = default;
};

nlohmann::ordered_json to_json(const SyncProgress& progress);
// The report to_json wrote, read back from an object (a helper process's
// line); a missing field is zero, false or empty.
SyncProgress progress_from_json(const nlohmann::json& object);

inline constexpr std::string_view kProgressEvent = "access-sync://progress";

inline constexpr std::chrono::milliseconds kProgressInterval{250};

// The counters libgit2 reports during a transfer, widened to 64 bits.
struct TransferStats {
  std::uint64_t total_objects = 0;
  std::uint64_t indexed_objects = 0;
  std::uint64_t received_objects = 0;
  std::uint64_t received_bytes = 0;
};

// One transfer's (or one checkout's) reporting state. Made fresh for every
// transfer; touched only by the thread that runs it.
struct ProgressThrottle {
  using Clock = std::chrono::steady_clock;
  explicit ProgressThrottle(std::string phase_word) : phase(std::move(phase_word)) {}

  std::string phase;
  std::optional<Clock::time_point> last_report;
  bool in_use = false;

  // Publishes `report` unless a call is already running or less than 250 ms
  // have passed since the last report (a clock that went backwards counts as
  // no time passed). Returns whether it published.
  bool offer(const SyncProgress& report, Clock::time_point now);
};

// The transfer-progress step: offers the report and answers whether the
// transfer may continue (false while the cancel flag is raised; the flag is
// only read here).
bool on_transfer_progress(ProgressThrottle& throttle, const TransferStats& stats,
                          ProgressThrottle::Clock::time_point now);

// The checkout step: the completed and total steps as received/total
// objects, zeros elsewhere. Never stops a checkout.
void on_checkout_progress(ProgressThrottle& throttle, std::size_t completed, std::size_t total,
                          ProgressThrottle::Clock::time_point now);

// The libgit2 checkout-progress callback (git_checkout_progress_cb); the
// payload is a ProgressThrottle of the phase "checkout".
void checkout_progress_callback(const char* path, std::size_t completed, std::size_t total, void* payload);

// The report with all counts 0 that opens (done false) or closes (done true)
// a clone, fetch, seeding or checkout.
SyncProgress boundary_progress(const std::string& phase, bool done);

// The opening and closing reports of one clone, fetch, seeding or checkout.
// The opening report is published when the span is made; the closing one
// (done true, with the counts given to set_counts, else all 0) by finish(),
// or by the destructor on a path that ends the operation early. So every
// opening report gets exactly one closing report, on every path.
class ProgressSpan {
 public:
  explicit ProgressSpan(std::string phase);
  ~ProgressSpan() { finish(); }
  ProgressSpan(const ProgressSpan&) = delete;
  ProgressSpan& operator=(const ProgressSpan&) = delete;

  void set_counts(const TransferStats& stats);
  // Publishes the closing report unless it went out already.
  void finish();

 private:
  SyncProgress closing_;
  bool finished_ = false;
};

using ProgressSink = std::function<void(const SyncProgress&)>;

// Replaces the process-wide sink's callback; a poisoned sink drops it.
void install_progress_sink(ProgressSink sink);
// Hands the report to the installed callback (under the sink's lock); drops
// it when none is installed or the lock is poisoned. Never fails.
void publish_sync_progress(const SyncProgress& progress);

// The process-wide cancel flag (false at start).
std::atomic<bool>& sync_cancel_flag();
// Raised by the cancel command.
void request_sync_cancel();
// Reads and lowers the flag in one step: true when a cancellation was
// pending. Used by a transfer that has just failed.
bool take_sync_cancel();

}  // namespace gate
