#pragma once
// Whether the clone's working tree is known to be the active commit. The
// participant photos are read from the working tree; right after a start
// the station serves the snapshot validated from the active commit's tree
// before it has checked that the working tree is that commit, and a file
// edited by hand or left by a killed checkout must not be shown for the
// commit the decisions come from. Meanwhile the commit is named here, and
// readers take the photos from its tree instead.
#include <mutex>
#include <optional>
#include <string>

namespace gate {

class WorkingTreeStatus {
 public:
  void mark_unchecked(std::string commit);
  void mark_checked();
  // The commit that stands in for the working tree; none once checked
  // (the initial state).
  std::optional<std::string> unchecked_commit() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> unchecked_;
};

}  // namespace gate
