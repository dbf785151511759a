/*
 * Guards one optional commit id with a mutex; readers get a copy, so a later mark cannot change
 * what they hold.
 */
#include "state/working_tree_status.hpp"

namespace gate {

void WorkingTreeStatus::mark_unchecked(std::string commit) {
  std::lock_guard lock(mutex_);
  unchecked_ = std::move(commit);
}

void WorkingTreeStatus::mark_checked() {
  std::lock_guard lock(mutex_);
  unchecked_.reset();
}

std::optional<std::string> WorkingTreeStatus::unchecked_commit() const {
  std::lock_guard lock(mutex_);
  return unchecked_;
}

}  // namespace gate
