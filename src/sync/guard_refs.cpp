/*
 * Ties three commits of the sync state to private references of the clone. Both public functions
 * go through the same kSlots table and the same guards_something test, so the reported list and
 * the references follow one rule.
 */
#include "sync/guard_refs.hpp"

#include <git2.h>

#include <array>

#include "sync/git_handles.hpp"
#include "sync/rollback.hpp"

namespace gate {

namespace {

struct Slot {
  std::string_view label;
  std::string_view name;
  // A pointer to member, so one loop can read the matching field from whichever state it is given.
  const std::optional<std::string> SyncState::*field;
};

constexpr std::array<Slot, 3> kSlots = {{{"aktif", "active", &SyncState::active_commit},
                                         {"sebelumnya", "previous", &SyncState::previous_good_commit},
                                         {"pin", "pinned", &SyncState::pinned_commit}}};

bool guards_something(const Slot& slot, const SyncState& state) {
  const auto& commit = state.*slot.field;
  // The placeholder text is recognised for the pin alone; in the other two slots a present value
  // counts as a commit.
  return commit && !(slot.field == &SyncState::pinned_commit && *commit == kUnknownPinnedCommit);
}

std::string ref_name(const Slot& slot) { return std::string(kGuardRefPrefix) + std::string(slot.name); }

}  // namespace

std::vector<GuardedCommit> guarded_commits(const SyncState& state) {
  std::vector<GuardedCommit> out;
  for (const auto& slot : kSlots) {
    if (guards_something(slot, state)) out.push_back({std::string(slot.label), ref_name(slot), *(state.*slot.field)});
  }
  return out;
}

void keep_guarded_commits(git_repository* clone, const SyncState& state) {
  for (const auto& slot : kSlots) {
    const std::string name = ref_name(slot);
    git_oid oid;
    const auto& commit = state.*slot.field;
    // The order matters: the first test ensures that commit holds a value before it is
    // dereferenced. The length is checked because git_oid_fromstrn also accepts a shorter prefix
    // and fills the rest with zeros.
    const bool wanted = guards_something(slot, state) && commit->size() == GIT_OID_HEXSZ &&
                        git_oid_fromstrn(&oid, commit->data(), commit->size()) == 0;
    git_reference* raw = nullptr;
    // libgit2 refuses a target the clone lacks. Control then falls through to the deletion, so a
    // reference still pointing at the slot's former commit does not stay behind.
    if (wanted && git_reference_create(&raw, clone, name.c_str(), &oid, /*force=*/1, nullptr) == 0) {
      git_reference_free(raw);
      continue;
    }
    // No commit to guard, or one the clone does not hold: no reference.
    if (git_reference_lookup(&raw, clone, name.c_str()) == 0) {
      GitReference stale(raw);
      (void)git_reference_delete(stale.get());
    }
  }
}

}  // namespace gate
