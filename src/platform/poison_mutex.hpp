#pragma once
// A mutex around a value that becomes poisoned when an operation fails while
// holding it (an exception leaves the guarded scope). Once poisoned, every
// later lock attempt is refused with kPoisonedLockText until the process ends;
// the value behind it is never handed out again.
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/expected.hpp"

namespace gate {

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }
    // Marks the mutex poisoned without an exception: for operations that
    // detect their own half-done failure while holding the lock.
    void poison() const { owner_->poisoned_.store(true, std::memory_order_release); }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the mutex is free; refuses with the poisoned text when a
  // previous holder failed.
  Expected<Guard> lock() {
    std::unique_lock<std::mutex> lk(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return fail(std::string(kPoisonedLockText));
    return Guard(this, std::move(lk));
  }

  // Runs fn(value) under the lock. An exception thrown by fn poisons the mutex
  // and propagates.
  template <class Fn>
  auto with(Fn&& fn) -> Expected<std::invoke_result_t<Fn, T&>> {
    auto guard = lock();
    if (!guard) return fail(guard.error());
    if constexpr (std::is_void_v<std::invoke_result_t<Fn, T&>>) {
      std::forward<Fn>(fn)(guard->get());
      return {};
    } else {
      return std::forward<Fn>(fn)(guard->get());
    }
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace gate
