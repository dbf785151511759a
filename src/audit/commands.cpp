// The ledger's command bodies: each takes what it needs from the shared
// application state, runs one ledger operation and, where the operator
// should see it later, writes one diagnostics entry.
#include <algorithm>
#include <limits>
#include <string>

#include "state/app_state.hpp"
#include "audit/export.hpp"
#include "audit/queries.hpp"
#include "audit/recording.hpp"
#include "diagnostics/log.hpp"
#include "platform/clock.hpp"
#include "snapshot/snapshot.hpp"

namespace gate {

namespace {

// Renders the counts and the inside flag of the result's prior_activity for the log lines of
// recording and undoing alike, for example "(checkIn=2 checkOut=1 diDalam=true)".
std::string presence_text(const AttendanceRecordResult& result) {
  const auto& p = result.prior_activity;
  return "(checkIn=" + std::to_string(p.check_in_count) + " checkOut=" + std::to_string(p.check_out_count) +
         " diDalam=" + (p.is_inside ? "true" : "false") + ")";
}

// A copy of the active snapshot reference, taken under the slot lock.
Expected<std::shared_ptr<const ActiveSnapshot>> active_snapshot(const AppState& state) {
  auto slot = state.snapshot->lock();
  if (!slot) return fail(slot.error());
  // The copied shared_ptr keeps the snapshot alive after the slot is unlocked, even when another
  // one takes its place there. It may be null; that is no error here.
  return (*slot)->snapshot;
}

}  // namespace

// Reads the check-out rule from the active snapshot, stores a decision row still waiting for this
// scan id, then lets record_scan_action write the action. A locked-out slot or a missing snapshot
// ends the call before the ledger is touched and without a log entry.
Expected<AttendanceRecordResult> record_attendance(const AppState& state, std::string_view scan_id,
                                                   GateAction action) {
  bool checkout_allowed = true;
  {
    // The inner scope gives the slot lock back before the ledger work below, so a slow write does
    // not hold up other users of the snapshot.
    auto slot = state.snapshot->lock();
    if (!slot) return fail(slot.error());
    const auto& snapshot = (*slot)->snapshot;
    if (!snapshot) return fail("Belum ada snapshot aktif.");
    // Just the exact mode "checkin_only" forbids check-out; an absent mode or another text
    // compares unequal and allows it.
    checkout_allowed = snapshot->gate.mode != std::optional<std::string>("checkin_only");
  }
  auto store = database_handle(state);
  if (!store) return fail(store.error());
  // A decision answered while its row could not be stored: the row first.
  if (auto stored = store_unstored_evaluation(**store, scan_id); !stored) {
    log_diagnostic(Level::Error, stage::kScan,
                   "Baris keputusan pemindaian " + std::string(scan_id) +
                       " masih gagal disimpan ke database audit: " + stored.error());
    // The Error entry above keeps the storage error as it came; the Warn entry and the caller get
    // the text ledger_write_refusal makes of it.
    std::string refusal = ledger_write_refusal(stored.error());
    log_diagnostic(Level::Warn, stage::kScan, "Pencatatan ditolak: " + refusal);
    return fail(std::move(refusal));
  }
  auto result = record_scan_action(**store, scan_id, action, checkout_allowed);
  if (result) {
    // An action that was already committed still counts as success here and is told apart in the
    // log by "[ulangan]".
    log_diagnostic(Level::Info, stage::kScan,
                   "Catat " + std::string(gate_action_word(result->action)) + " peserta=" + result->peserta_id +
                       " scan=" + result->scan_id + (result->already_committed ? " [ulangan]" : "") + " " +
                       presence_text(*result));
  } else {
    log_diagnostic(Level::Warn, stage::kScan, "Pencatatan ditolak: " + result.error());
  }
  return result;
}

// Undoing reads no snapshot, so this function needs no active one. A successful undo is logged as
// Warn, like a refused one, while a successful recording is Info.
Expected<AttendanceRecordResult> undo_attendance(const AppState& state, std::string_view scan_id) {
  auto store = database_handle(state);
  if (!store) return fail(store.error());
  auto result = revert_scan_action(**store, scan_id);
  if (result) {
    log_diagnostic(Level::Warn, stage::kScan,
                   "Batal " + std::string(gate_action_word(result->action)) + " peserta=" + result->peserta_id +
                       " scan=" + result->scan_id + " " + presence_text(*result));
  } else {
    log_diagnostic(Level::Warn, stage::kScan, "Pembatalan ditolak: " + result.error());
  }
  return result;
}

Expected<AuditCounts> get_audit_counts(const AppState& state) {
  auto store = database_handle(state);
  if (!store) return fail(store.error());
  return audit_counts(**store);
}

Expected<std::vector<AuditEntry>> get_audit_log(const AppState& state, std::uint64_t limit, std::uint64_t offset) {
  auto store = database_handle(state);
  if (!store) return fail(store.error());
  // The ledger query takes signed numbers. Without the cap a limit of 18446744073709551615 would
  // turn into -1, and SQLite reads a negative LIMIT as no limit at all.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return query_audit_page(**store, static_cast<std::int64_t>(std::min(limit, kMax)),
                          static_cast<std::int64_t>(std::min(offset, kMax)));
}

Expected<std::vector<AuditEntry>> query_history(const AppState& state, std::string_view peserta_id) {
  auto store = database_handle(state);
  if (!store) return fail(store.error());
  return query_audit_history(**store, peserta_id);
}

Expected<std::vector<AttendanceSummaryRow>> get_attendance_summary(const AppState& state,
                                                                   std::optional<std::string_view> peserta_id) {
  // The gate id is copied out so that the config lock ends before the ledger is opened.
  std::optional<std::string> gate_id;
  {
    auto config = state.config->lock();
    if (!config) return fail(config.error());
    gate_id = (*config)->gate_id;
  }
  // A device without a gate has an empty summary, not an error; export_attendance fails in the
  // same state.
  if (!gate_id) return std::vector<AttendanceSummaryRow>{};
  auto store = database_handle(state);
  if (!store) return fail(store.error());
  return attendance_summary(**store, *gate_id, peserta_id);
}

Expected<std::uint64_t> purge_simulated_scans(const AppState& state) {
  auto store = database_handle(state);
  if (!store) return fail(store.error());
  auto purged = purge_simulated(**store);
  // A purge that finds nothing is logged too, with 0; a failed one is left to the caller and
  // writes no entry.
  if (purged) log_diagnostic(Level::Info, stage::kScan, std::to_string(*purged) + " catatan simulasi dihapus.");
  return purged;
}

// Prefers the user's own folder and falls back to "export" under the sync directory. The folder
// need not exist yet, since write_export_files creates it.
Expected<std::filesystem::path> choose_export_folder(const AppState& state) {
  if (auto folder = user_export_folder()) return *folder;
  auto sync_dir = access_sync_dir(state);
  if (!sync_dir) return fail(sync_dir.error());
  return *sync_dir / "export";
}

// Reads the rows, writes both files and marks the rows last, so a failure before the marking
// leaves the ledger's flags as they were and the export can be repeated.
Expected<ExportResult> export_attendance(const AppState& state) {
  std::optional<std::string> gate_id;
  {
    auto config = state.config->lock();
    if (!config) return fail(config.error());
    gate_id = (*config)->gate_id;
  }
  if (!gate_id) return fail("Gate belum diprovisioning; belum ada kehadiran untuk diekspor.");
  auto snapshot = active_snapshot(state);
  if (!snapshot) return fail(snapshot.error());
  auto store = database_handle(state);
  if (!store) return fail(store.error());
  auto rows = read_export_rows(**store, *gate_id);
  if (!rows) return fail(rows.error());
  if (rows->scans.empty()) return fail("Belum ada catatan kehadiran di gate ini.");
  auto folder = choose_export_folder(state);
  if (!folder) return fail(folder.error());
  const double now = unix_now_seconds();
  // The lookup holds a raw pointer, valid because the local snapshot reference outlives the call
  // that uses it. The pointer is null when no snapshot is active.
  const ActiveSnapshot* roster = snapshot->get();
  CategoryLookup lookup = [roster](std::string_view peserta_id) { return snapshot_category_of(roster, peserta_id); };
  auto result = write_export_files(*folder, *gate_id, now, *rows, lookup);
  if (!result) return fail(result.error());
  // Only now, with both files on disk, are the rows that were read marked.
  auto marked = mark_rows_exported(**store, *gate_id, rows->max_audit_id);
  // When marking fails the call reports an error although both files exist; the rows stay
  // unmarked.
  if (!marked) return fail(marked.error());
  // Counts rows whose flag changed now: with 10 rows in the file and 7 marked by an earlier
  // export, it is 3.
  result->newly_marked = *marked;
  log_diagnostic(Level::Info, stage::kScan,
                 "Export kehadiran: " + std::to_string(result->scans_rows) + " baris scan, " +
                     std::to_string(result->summary_rows) + " peserta, " + std::to_string(result->newly_marked) +
                     " baris ditandai terekspor \u2192 " + result->folder);
  return result;
}

}  // namespace gate
