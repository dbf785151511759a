#pragma once
// The ledger's record of what happened at the gate: one audit_log row per
// decision, the recording of a permitted scan as a check-in or check-out
// event, and the undo of a recording.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audit/audit_store.hpp"
#include "platform/expected.hpp"
#include "snapshot/decision_records.hpp"

namespace gate {

struct AppState;

// The result of record_attendance and undo_attendance.
struct AttendanceRecordResult {
  std::string scan_id;
  std::string peserta_id;
  GateAction action = GateAction::CheckIn;  // recorded, or for an undo the one undone
  bool already_committed = false;
  PriorActivity prior_activity;  // presence at the scan's gate after the operation

  bool operator==(const AttendanceRecordResult&) const = default;
};

// Keys: scan_id, peserta_id, action, already_committed, prior_activity.
nlohmann::ordered_json to_json(const AttendanceRecordResult& value);

// Writes the decision's audit_log row ("INSERT OR IGNORE": a scan id already
// stored writes nothing). Failure: "Audit evaluasi gagal disimpan: " + text;
// the decision is then kept in the store's unstored evaluations.
Status record_evaluation(AuditStore& store, const ScanDecision& decision, std::string_view credential_ref,
                         const std::optional<std::string>& revision);

// Stores the row of an answered decision whose row could not be stored
// before (with the time of the decision), and forgets it once stored.
// Nothing to do for any other scan id. Failure: SQLite's text alone.
Status store_unstored_evaluation(AuditStore& store, std::string_view scan_id);

// The refusal of a recording whose decision row could not be stored again:
// "E-LEDGER-WRITE: " and a sentence that names the ledger and SQLite's
// reason.
std::string ledger_write_refusal(std::string_view reason);

// Commits a check-in or check-out of an evaluated scan as an event and folds
// the participant's presence, in one transaction. Refuses with the E- texts:
// E-CHECKOUT-UNSUPPORTED, E-UNKNOWN-SCAN, E-NOT-PERMITTED (a scan whose
// decision was not a permit), E-ALREADY-CHECKED-IN, E-NOT-CHECKED-IN,
// E-DUPLICATE-SCAN. The same action recorded again returns
// already_committed and writes nothing.
Expected<AttendanceRecordResult> record_scan_action(AuditStore& store, std::string_view scan_id, GateAction action,
                                                    bool checkout_allowed);

// Reverts a recorded scan: its action back to 'none', its events revoked,
// presence folded. E-UNKNOWN-SCAN, E-NOT-RECORDED.
Expected<AttendanceRecordResult> revert_scan_action(AuditStore& store, std::string_view scan_id);

// The simulated flag of the scan's row (caller holds the ledger lock); the
// error text of SQLite also when there is no such row.
Expected<std::int32_t> scan_is_simulated(sqlite::Connection& db, std::string_view scan_id);

// The refusal of a non-permitted scan.
inline constexpr std::string_view kNotPermittedText =
    "E-NOT-PERMITTED: Pemindaian ini tidak diizinkan; kehadiran tidak dapat dicatat.";

// Command bodies.
// record_attendance: "Belum ada snapshot aktif." without an active snapshot;
// check-out is allowed unless the active gate's mode is "checkin_only".
Expected<AttendanceRecordResult> record_attendance(const AppState& state, std::string_view scan_id, GateAction action);
Expected<AttendanceRecordResult> undo_attendance(const AppState& state, std::string_view scan_id);

}  // namespace gate
