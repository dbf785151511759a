#pragma once
// What one network transfer watches for besides the time bounds of its
// sockets: the operator's cancel, the size of the reference list a source
// sends before any pack data and the time it takes (a source dripping it
// just above the low-speed bound would otherwise hold a pass for days), the
// free space left on the data directory's file system, and the text of the
// bound that ended the transfer.
//
// A clone, fetch, connect or probe installs a TransferWatch on its thread for
// the length of its libgit2 calls. Every connection libgit2 opens on that
// thread reports to it (libgit2 runs a transfer on its caller's thread); the
// per-connection monitors of SSH sockets report from their own threads, so
// the shared state is thread-safe.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/expected.hpp"

namespace gate {

// The bounds of a transfer.
struct TransferLimits {
  // Bytes a source may send before pack data starts: the reference list
  // and the negotiation.
  std::uint64_t max_ref_advertisement_bytes = 0;
  // Space that must stay free on the data directory's file system while a
  // pack arrives.
  std::uint64_t min_free_disk_bytes = 0;
  // Time from the start of a transfer until its pack data starts (connect,
  // handshake, reference list and negotiation).
  std::chrono::milliseconds max_ref_advertisement_time{120000};

  bool operator==(const TransferLimits&) const = default;
};

// The build settings GATE_MAX_REF_ADVERTISEMENT_BYTES (16 MiB) and
// GATE_MIN_FREE_DISK_BYTES (512 MiB), and 120 s for the reference list.
TransferLimits default_transfer_limits();
// The bounds in force (the defaults unless a test changed them).
TransferLimits transfer_limits();
void set_transfer_limits(TransferLimits limits);

// The shared state of one watched transfer.
class TransferWatchState {
 public:
  TransferWatchState(bool cancellable, std::uint64_t advertisement_limit,
                     std::chrono::milliseconds advertisement_time)
      : cancellable_(cancellable),
        advertisement_limit_(advertisement_limit),
        advertisement_deadline_(std::chrono::steady_clock::now() + advertisement_time),
        advertisement_time_(advertisement_time) {}

  // The operator raised the sync cancel flag and this transfer may be
  // cancelled (probes may not). The flag is only read here.
  bool cancel_requested() const;

  // Pack data has begun to arrive: the reference-list bound no longer applies.
  void mark_pack_started() { pack_started_.store(true); }

  // Counts bytes received on one of the transfer's connections. Returns
  // false, leaving the bound's text as the note, once the bytes received
  // before pack data pass the limit.
  bool count_received(std::uint64_t bytes, const std::string& host);

  // False, leaving the bound's text as the note, once the time before pack
  // data has passed its bound.
  bool within_advertisement_time(const std::string& host);

  // Keeps the text of the first bound the transfer hit.
  void note(std::string text);
  std::optional<std::string> note_text() const;

 private:
  const bool cancellable_;
  const std::uint64_t advertisement_limit_;
  const std::chrono::steady_clock::time_point advertisement_deadline_;
  const std::chrono::milliseconds advertisement_time_;
  std::atomic<bool> pack_started_{false};
  std::atomic<std::uint64_t> before_pack_{0};
  mutable std::mutex mutex_;
  std::optional<std::string> note_;
};

class TransferWatch {
 public:
  // `cancellable`: clones, fetches and seeding transfers; not probes.
  explicit TransferWatch(bool cancellable);
  ~TransferWatch();
  TransferWatch(const TransferWatch&) = delete;
  TransferWatch& operator=(const TransferWatch&) = delete;

  TransferWatchState& state() { return *state_; }
  std::optional<std::string> note() const { return state_->note_text(); }

  // The watch installed on the calling thread, or null.
  static std::shared_ptr<TransferWatchState> current();

 private:
  std::shared_ptr<TransferWatchState> state_;
  std::shared_ptr<TransferWatchState> previous_;
};

// The text of a socket that was stopped because the operator cancelled.
inline constexpr std::string_view kTransferCancelledNote = "transfer dibatalkan oleh operator";

// "<n> MiB" for a MiB or more, else "<n> byte": sizes in the texts of the
// bounds.
std::string size_text(std::uint64_t bytes);

// "<n> detik" for whole seconds, else "<n> ms": durations in the texts of
// the bounds.
std::string duration_text(std::chrono::milliseconds duration);

// Fails with a text naming the free space and the bound when less than
// min_free_disk_bytes are available on the file system of `dir`. A file
// system that cannot be asked passes.
Status ensure_free_disk_space(const std::filesystem::path& dir);

}  // namespace gate
