#pragma once
// The in-process busy flag of AppState (`syncing`), held by a sync pass or a
// rollback: taken by compare-and-swap, refused at once when already set,
// lowered when the holder releases it or goes away.
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace gate {

class BusyFlag {
 public:
  // None when the flag was already set.
  static std::optional<BusyFlag> take(std::shared_ptr<std::atomic<bool>> flag) {
    bool expected = false;
    if (!flag->compare_exchange_strong(expected, true)) return std::nullopt;
    return BusyFlag(std::move(flag));
  }
  BusyFlag(BusyFlag&& other) noexcept : flag_(std::move(other.flag_)) {}
  BusyFlag& operator=(BusyFlag&&) = delete;
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;
  ~BusyFlag() { release(); }

  void release() {
    if (flag_) flag_->store(false);
    flag_.reset();
  }

 private:
  explicit BusyFlag(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace gate
