#pragma once
// The commits the station may still need: the active one, the previous good
// one (for a rollback) and the rollback pin. Besides being listed here for
// the checks that must not lose them, they are kept reachable through
// private references "refs/station/keep/<name>" of the clone, so that
// whatever rebuilds the object store from the references (compaction) keeps
// them when no branch reaches them any more: after a force-push of the
// source, or once the seeded references that brought them were dropped.
//
// A pin that is no commit id ("unknown", a rollback made while nothing was
// active) guards nothing and is passed over.
#include <string>
#include <string_view>
#include <vector>

#include "state/sync_state.hpp"

struct git_repository;

namespace gate {

inline constexpr std::string_view kGuardRefPrefix = "refs/station/keep/";

struct GuardedCommit {
  std::string label;   // "aktif", "sebelumnya" or "pin", as texts name it
  std::string ref;     // refs/station/keep/active, .../previous, .../pinned
  std::string commit;  // as the state holds it
};

// The guarded commits of the state that are present, in the order active,
// previous, pin.
std::vector<GuardedCommit> guarded_commits(const SyncState& state);

// Points the private references at the state's guarded commits and deletes
// those of commits the state no longer holds. A commit the clone does not
// hold gets no reference (the checks of the callers find it missing).
// Never fails; nothing is logged.
void keep_guarded_commits(git_repository* clone, const SyncState& state);

}  // namespace gate
