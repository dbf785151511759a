#pragma once
// Attendance events and the presence fold.
//
// Presence is a fold over the live (not revoked) events of one (participant,
// gate) pair; participant_state is only a cache of that fold. Events are
// ordered by occurred_at, then device id (absent as ""), then event id, so
// stations holding the same events fold them to the same presence whatever
// order they arrived in. An undo is a tombstone (revoked_at), never a delete,
// and a revoked event is never revived.
//
// The steps below run on a connection whose ledger lock the caller holds,
// inside the caller's transaction when there is one.
#include <optional>
#include <string>
#include <string_view>

#include "audit/audit_store.hpp"
#include "audit/sqlite.hpp"
#include "platform/expected.hpp"
#include "snapshot/decision_records.hpp"

namespace gate {

// One attendance_events row as exchanged with the command center.
struct AttendanceEvent {
  std::string event_id;
  std::string scan_id;
  std::string peserta_id;
  std::string gate_id;
  std::optional<std::string> device_id;
  std::string action;  // "check_in" or "check_out" (free text when received)
  double occurred_at = 0;
  std::optional<std::string> revision;
  bool presence_tracked = true;
  std::optional<double> revoked_at;

  bool operator==(const AttendanceEvent&) const = default;
};

struct NewAttendanceEvent {
  std::string_view scan_id;
  std::string_view peserta_id;
  std::string_view gate_id;
  const std::optional<std::string>& device_id;
  GateAction action;
  double occurred_at;
  const std::optional<std::string>& revision;
  bool simulated;
  bool presence_tracked;
};

// Inserts a new event with a fresh UUID v4 id; pending_push is 1 exactly when
// it is not simulated. Returns the event id.
// Failure: "Event kehadiran gagal disimpan: " + SQLite's text.
Expected<std::string> insert_attendance_event(sqlite::Connection& db, const NewAttendanceEvent& event);

// Revokes the scan's live events now (pending_push 1 again unless simulated);
// events already revoked keep their first time. The events of a scan all
// belong to the participant and gate of its decision row (they are made
// from it), which the caller names: the events are found through the fold
// index, since the ledger keeps no index by scan id.
// Failure: "Event kehadiran gagal dibatalkan: " + SQLite's text.
Status revoke_scan_events(sqlite::Connection& db, std::string_view scan_id, std::string_view peserta_id,
                          std::string_view gate_id);

// Folds the pair's live events and rewrites (or, without live events,
// deletes) its participant_state row. Returns the folded presence.
Expected<PriorActivity> refold_presence(sqlite::Connection& db, std::string_view peserta_id,
                                        std::string_view gate_id);

// Folds every pair that has events or a cache row. Opens no transaction.
Status rebuild_participant_states(sqlite::Connection& db);

// The cached presence of the pair; 0, 0, absent, false without a row.
// Failure: "State peserta gagal dibaca: " + SQLite's text.
Expected<PriorActivity> read_participant_state(sqlite::Connection& db, std::string_view peserta_id,
                                               std::string_view gate_id);

// read_participant_state under the ledger lock (used by the decision).
Expected<PriorActivity> prior_activity_for(AuditStore& store, std::string_view peserta_id, std::string_view gate_id);

// Seeds attendance_events from the recorded scans of a ledger written before
// events existed, then rebuilds presence, all in one transaction. Does
// nothing when events exist or no scan was recorded.
Status seed_attendance_events(sqlite::Connection& db);

}  // namespace gate
