/*
 * Stops a transfer whose reference list grows too large or takes too long, and refuses one when
 * the disk is short of room. A TransferWatch puts a shared state into a slot of the current
 * thread, where code deeper in the call finds it through current(). The checks answer false past a
 * limit and leave a note with the reason. A watch takes its list limits when it is created, so a
 * change of the limits reaches only later watches; the disk minimum is read at each check.
 */
#include "sync/transfer_watch.hpp"

#include "platform/disk_space.hpp"
#include "sync/room_wait.hpp"
#include "sync/progress.hpp"

#ifndef GATE_MAX_REF_ADVERTISEMENT_BYTES
// Applies only when the build defines no value of its own; size_text shows this default as 16 MiB.
#define GATE_MAX_REF_ADVERTISEMENT_BYTES 16777216ULL
#endif
#ifndef GATE_MIN_FREE_DISK_BYTES
#define GATE_MIN_FREE_DISK_BYTES 536870912ULL
#endif

namespace gate {

namespace {

std::mutex& limits_mutex() {
  static std::mutex m;
  return m;
}

TransferLimits& limits_slot() {
  static TransferLimits limits = default_transfer_limits();
  return limits;
}

std::shared_ptr<TransferWatchState>& thread_watch() {
  thread_local std::shared_ptr<TransferWatchState> watch;
  return watch;
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // Whole units only, rounded down: 1572864 bytes show as "1 MiB", while 1048575 stay in bytes.
  if (bytes >= kMiB) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " byte";
}

std::string duration_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  // Seconds only when nothing is lost: 120000 ms show as "120 detik", 1500 ms as "1500 ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " detik" : std::to_string(ms) + " ms";
}

TransferLimits default_transfer_limits() {
  return TransferLimits{GATE_MAX_REF_ADVERTISEMENT_BYTES, GATE_MIN_FREE_DISK_BYTES, std::chrono::seconds(120)};
}

TransferLimits transfer_limits() {
  std::lock_guard<std::mutex> lock(limits_mutex());
  return limits_slot();
}

void set_transfer_limits(TransferLimits limits) {
  std::lock_guard<std::mutex> lock(limits_mutex());
  limits_slot() = limits;
}

bool TransferWatchState::cancel_requested() const { return cancellable_ && sync_cancel_flag().load(); }

bool TransferWatchState::count_received(std::uint64_t bytes, const std::string& host) {
  if (pack_started_.load()) return true;
  // fetch_add returns the count from before this call, so adding the bytes again gives the total
  // without a second read that another thread could have changed. A total equal to the limit still
  // passes.
  const std::uint64_t total = before_pack_.fetch_add(bytes) + bytes;
  if (total <= advertisement_limit_) return true;
  note("Daftar referensi dari " + host + " melebihi batas " + size_text(advertisement_limit_) +
       "; transfer dihentikan.");
  return false;
}

bool TransferWatchState::within_advertisement_time(const std::string& host) {
  if (pack_started_.load() || std::chrono::steady_clock::now() < advertisement_deadline_) return true;
  note("Daftar referensi dari " + host + " tidak selesai dalam " + duration_text(advertisement_time_) +
       "; transfer dihentikan.");
  return false;
}

void TransferWatchState::note(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first reason is kept, so a later one cannot hide what stopped the transfer.
  if (!note_) note_ = std::move(text);
}

std::optional<std::string> TransferWatchState::note_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return note_;
}

TransferWatch::TransferWatch(bool cancellable)
    : state_(std::make_shared<TransferWatchState>(cancellable, transfer_limits().max_ref_advertisement_bytes,
                                                  transfer_limits().max_ref_advertisement_time)),
      previous_(thread_watch()) {
  // The initializer list has already saved the earlier watch, which the destructor puts back.
  // Watches therefore nest like a stack and must end on the thread that created them, in reverse
  // order.
  thread_watch() = state_;
}

TransferWatch::~TransferWatch() { thread_watch() = previous_; }

std::shared_ptr<TransferWatchState> TransferWatch::current() { return thread_watch(); }

Status ensure_free_disk_space(const std::filesystem::path& dir) {
  const std::uint64_t minimum = transfer_limits().min_free_disk_bytes;
  const auto available = available_disk_bytes(dir);
  // Free space that cannot be determined does not block the transfer, and exactly the minimum is
  // enough.
  if (!available || *available >= minimum) return {};
  // Recorded before failing, so that the poll loop's sleep can end once the disk has this much
  // room.
  note_room_shortage(dir, RoomNeed{minimum, std::nullopt});
  return fail("Ruang disk tersisa " + size_text(*available) + ", kurang dari " + size_text(minimum) +
              " yang harus tetap kosong; transfer dihentikan.");
}

}  // namespace gate
