/*
 * Names the participant behind a credential by asking three indexes of the active snapshot in
 * turn, the first hit winning. The command normalises the token, takes its own reference to the
 * snapshot under the slot lock and searches after the lock is released.
 */
#include "decision/credential_holder.hpp"

#include <memory>

#include "snapshot/snapshot.hpp"
#include "state/app_state.hpp"

namespace gate {

std::optional<std::string> credential_holder(const ActiveSnapshot& snapshot, std::string_view normalized) {
  if (const auto entry = snapshot.acl.find(normalized)) return std::string(entry->participant_id);
  // An entry without a participant does not end the search; the owners are still asked.
  if (const auto other = snapshot.other_gates.find(normalized); other && other->participant_id) {
    return std::string(*other->participant_id);
  }
  if (const auto owner = snapshot.owners.find(normalized)) return std::string(*owner);
  return std::nullopt;
}

Expected<std::optional<std::string>> identify_credential(const AppState& state, std::string_view value) {
  const std::string normalized = normalize_credential(value);
  std::shared_ptr<const ActiveSnapshot> snapshot;
  {
    auto slot = state.snapshot->lock();
    if (!slot) return fail(slot.error());
    snapshot = slot->get().snapshot;
  }
  if (!snapshot || normalized.empty()) return std::optional<std::string>();
  return credential_holder(*snapshot, normalized);
}

}  // namespace gate
