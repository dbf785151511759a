// The ledger's uses of the active snapshot: the participant test of the merge
// and the category lookup of the export.
#include "audit/exchange.hpp"
#include "audit/export.hpp"
#include "snapshot/snapshot.hpp"

namespace gate {

Expected<IngestCounts> merge_hub_events(AuditStore& store, std::string_view gate_id,
                                        std::span<const AttendanceEvent> events, const ActiveSnapshot& snapshot) {
  return merge_hub_events(store, gate_id, events, [&snapshot](std::string_view peserta_id) {
    return snapshot.participants.find(peserta_id).has_value();
  });
}

std::optional<ParticipantCategory> snapshot_category_of(const ActiveSnapshot* snapshot, std::string_view peserta_id) {
  if (snapshot == nullptr) return std::nullopt;
  auto participant = snapshot->participants.find(peserta_id);
  if (!participant) return std::nullopt;
  ParticipantCategory result;
  if (participant->category) result.category = std::string(*participant->category);
  if (participant->origin) result.origin = std::string(*participant->origin);
  return result;
}

}  // namespace gate
