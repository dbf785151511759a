#pragma once
// The read side of the scan log as the operator sees it (counts, pages,
// history, per-participant summary), and the removal of simulated scans.
// All of them read audit_log only; events merged from other stations show
// in presence, not here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audit_store.hpp"
#include "audit/sqlite.hpp"
#include "platform/expected.hpp"

namespace gate {

struct AppState;

// One audit_log row.
struct AuditEntry {
  std::int64_t audit_id = 0;
  std::string scan_id;
  std::string credential_ref;
  std::string credential_type;
  std::string gate_id;
  double timestamp = 0;
  std::string source;
  std::string outcome;
  std::string action;
  std::optional<std::string> revision;
  std::optional<std::string> peserta_id;
  std::optional<std::string> name;
  std::optional<std::string> denial_code;
  std::optional<std::string> denial_message;
  bool synced = false;
  bool simulated = false;
  std::optional<std::string> device_id;
  std::optional<std::string> category;
  std::optional<std::string> origin;

  bool operator==(const AuditEntry&) const = default;
};

// One participant seen at a gate: the latest row's facts with the
// participant's recorded check-in and check-out times and counts.
struct AttendanceSummaryRow {
  std::string peserta_id;
  std::string outcome;
  std::string action;
  std::optional<std::string> name;
  std::optional<std::string> denial_message;
  bool simulated = false;
  std::optional<std::string> credential_ref;
  double last_timestamp = 0;
  std::optional<double> checkin_at;
  std::optional<double> checkout_at;
  std::optional<std::string> category;
  std::optional<std::string> origin;
  std::int64_t check_in_count = 0;
  std::int64_t check_out_count = 0;

  bool operator==(const AttendanceSummaryRow&) const = default;
};

struct AuditCounts {
  std::int64_t total = 0;
  std::int64_t unsynced = 0;  // not yet exported
};

// snake_case keys in column order; absent values as null.
nlohmann::ordered_json to_json(const AuditEntry& value);
// camelCase keys: pesertaId, outcome, action, name, denialMessage, simulated,
// credentialRef, lastTimestamp, checkinAt, checkoutAt, category, origin,
// checkInCount, checkOutCount.
nlohmann::ordered_json to_json(const AttendanceSummaryRow& value);
// {"total": n, "unsynced": m}
nlohmann::ordered_json to_json(const AuditCounts& value);

// Reads the 19 audit_log columns of the current row, by position.
Expected<AuditEntry> audit_entry_from_row(const sqlite::Statement& row);

Expected<AuditCounts> audit_counts(AuditStore& store);
// The counts the device reset guards on: every row, and the unexported rows
// that belong to a gate. A decision made without a snapshot is stored with
// an empty gate_id; no export ever marks it (exports go by gate) and it
// carries no attendance, so it never holds the reset back.
Expected<AuditCounts> reset_guard_counts(AuditStore& store);
// Newest first (timestamp, then audit_id, descending); limit clamped to
// 1..1000, a negative offset taken as 0.
Expected<std::vector<AuditEntry>> query_audit_page(AuditStore& store, std::int64_t limit, std::int64_t offset);
// Every row of the participant (exact id), newest first, no limit.
Expected<std::vector<AuditEntry>> query_audit_history(AuditStore& store, std::string_view peserta_id);
// One row per participant with rows at the gate (simulated included); no
// defined order. With `peserta_id`, only that participant's row (none when
// the participant has no row at the gate).
Expected<std::vector<AttendanceSummaryRow>> attendance_summary(
    AuditStore& store, std::string_view gate_id, std::optional<std::string_view> peserta_id = std::nullopt);
// Deletes simulated scans and their events and rebuilds presence, in one
// transaction. Returns the number of audit_log rows deleted.
Expected<std::uint64_t> purge_simulated(AuditStore& store);

// Command bodies.
Expected<AuditCounts> get_audit_counts(const AppState& state);
Expected<std::vector<AuditEntry>> get_audit_log(const AppState& state, std::uint64_t limit = 200,
                                                std::uint64_t offset = 0);
Expected<std::vector<AuditEntry>> query_history(const AppState& state, std::string_view peserta_id);
// An empty list without a configured gate (the ledger is not asked then).
// With `peserta_id`, only that participant's row: what a scan of the
// participant changed, without the whole gate's summary.
Expected<std::vector<AttendanceSummaryRow>> get_attendance_summary(
    const AppState& state, std::optional<std::string_view> peserta_id = std::nullopt);
// Logs "<n> catatan simulasi dihapus." after a successful purge.
Expected<std::uint64_t> purge_simulated_scans(const AppState& state);

}  // namespace gate
