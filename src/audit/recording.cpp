/*
 * Stores gate decisions as audit_log rows and later marks a permitted row as a check-in or
 * check-out. A decision is inserted with action 'none'; recording sets the action, adds an
 * attendance event and refolds presence, and undo sets it back, revokes the events and refolds
 * again. A row that could not be inserted waits in the store's unstored evaluations, so
 * store_unstored_evaluation has to succeed before record_scan_action can find that scan. Functions
 * given the store take its lock themselves, while helpers given a connection work under the
 * caller's lock and, for recording and undo, inside the caller's transaction.
 */
#include "audit/recording.hpp"

#include <utility>

#include "audit/attendance_events.hpp"
#include "audit/ledger_internal.hpp"

namespace gate {

using ledger::with_prefix;

namespace {

// The INSERT OR IGNORE of one decision row; SQLite's text on failure.
Status insert_evaluation(sqlite::Connection& db, const std::optional<std::string>& device_id,
                         const EvaluationRow& row) {
  // The action is the literal 'none', so the numbering runs from ?7 for outcome straight to ?8 for
  // revision; keep the bind order below in step with it. A repeated scan id counts as success and
  // leaves the stored row as it is, including an action recorded since.
  auto stmt = db.cached(
      "INSERT OR IGNORE INTO audit_log (scan_id, credential_ref, credential_type, gate_id, timestamp, source, "
      "outcome, action, revision, peserta_id, name, denial_code, denial_message, simulated, device_id, category, "
      "origin) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'none', ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
  if (!stmt) return fail(stmt.error());

  // Binds as SQL NULL, which keeps "no participant" and "no denial" distinct from an empty text.
  static const std::optional<std::string> kAbsent;
  const ScanDecision& decision = row.decision;
  const auto& preview = decision.preview;
  const auto& denial = decision.denial;
  // Without a gate context the column gets an empty text and not NULL: read_scan_row reads gate_id
  // with text(), which refuses NULL.
  const std::string_view gate_id = decision.gate_context ? std::string_view(decision.gate_context->gate_id) : "";
  auto status = stmt->bind_all(
      decision.scan_id, row.credential_ref, ledger::credential_type_text(decision.credential_type), gate_id,
      row.timestamp, ledger::source_text(decision.source), ledger::outcome_text(decision.outcome), row.revision,
      preview ? std::optional<std::string>(preview->peserta_id) : kAbsent,
      preview ? std::optional<std::string>(preview->name) : kAbsent,
      denial ? std::optional<std::string>(denial->code) : kAbsent,
      denial ? std::optional<std::string>(denial->message) : kAbsent, decision.simulated, device_id,
      preview ? preview->category : kAbsent, preview ? preview->origin : kAbsent);
  if (status) status = stmt->run();
  return status;
}

}  // namespace

Status record_evaluation(AuditStore& store, const ScanDecision& decision, std::string_view credential_ref,
                         const std::optional<std::string>& revision) {
  // The time is taken before waiting for the lock and travels with the row, so neither a slow lock
  // nor a later second insert shifts the moment of the decision.
  EvaluationRow row{decision, std::string(credential_ref), revision, ledger_now()};
  auto lock = store.lock();
  if (!lock) return fail(lock.error());
  if (auto status = insert_evaluation(lock->get(), store.device_id(), row); !status) {
    // The decision is answered all the same; its row is stored again when
    // the scan is recorded.
    store.unstored().remember(std::move(row));
    return fail(with_prefix("Audit evaluasi gagal disimpan: ", status.error()));
  }
  return {};
}

std::string ledger_write_refusal(std::string_view reason) {
  return "E-LEDGER-WRITE: Pemindaian ini belum tersimpan di database audit dan gagal disimpan ulang (SQLite: " +
         std::string(reason) + "); kehadiran belum dicatat. Periksa ruang disk, lalu coba lagi.";
}

// The lookup comes before the lock, so a scan with no waiting row succeeds without touching the
// ledger.
Status store_unstored_evaluation(AuditStore& store, std::string_view scan_id) {
  auto row = store.unstored().find(scan_id);
  if (!row) return {};
  auto lock = store.lock();
  if (!lock) return fail(lock.error());
  if (auto status = insert_evaluation(lock->get(), store.device_id(), *row); !status) return status;
  // Forgotten after the insert has succeeded; a failure returns earlier and leaves the row waiting
  // for another try. Should the row already be in the table, OR IGNORE makes the insert succeed
  // and the entry is dropped as well.
  store.unstored().forget(scan_id);
  return {};
}

// A missing row is an error here, not a zero, so an unknown scan cannot pass for a real one.
// record_scan_action calls this after read_scan_row has found the row in the same transaction.
Expected<std::int32_t> scan_is_simulated(sqlite::Connection& db, std::string_view scan_id) {
  auto stmt = db.cached("SELECT simulated FROM audit_log WHERE scan_id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto status = stmt->bind(1, scan_id); !status) return fail(status.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("Query returned no rows");
  return stmt->int32(0);
}

namespace {

// Owned copies of the columns: the cached statement is reset when read_scan_row returns, and the
// row's action is still needed after set_scan_action has changed the stored one.
struct ScanRow {
  std::string action;
  std::optional<std::string> peserta_id;
  std::string gate_id;
  std::optional<std::string> revision;
  std::string outcome;
};

// The scan's row; "E-UNKNOWN-SCAN" when there is none.
Expected<ScanRow> read_scan_row(sqlite::Connection& db, std::string_view scan_id) {
  constexpr std::string_view kPrefix = "Pemindaian gagal dibaca: ";
  auto stmt = db.cached("SELECT action, peserta_id, gate_id, revision, outcome FROM audit_log WHERE scan_id = ?1");
  if (!stmt) return fail(with_prefix(kPrefix, stmt.error()));
  if (auto status = stmt->bind(1, scan_id); !status) return fail(with_prefix(kPrefix, status.error()));
  auto row = stmt->step();
  if (!row) return fail(with_prefix(kPrefix, row.error()));
  if (!*row) return fail("E-UNKNOWN-SCAN: Pemindaian tidak ditemukan.");
  // All five columns are converted first and checked together; the values are moved out after that
  // check, since an Expected holding an error has no value to move. peserta_id and revision may be
  // NULL, but a NULL in action, gate_id or outcome makes the read fail.
  auto action = stmt->text(0);
  auto peserta = stmt->optional_text(1);
  auto gate = stmt->text(2);
  auto revision = stmt->optional_text(3);
  auto outcome = stmt->text(4);
  if (const std::string* error = ledger::first_error({ledger::error_of(action), ledger::error_of(peserta),
                                                      ledger::error_of(gate), ledger::error_of(revision),
                                                      ledger::error_of(outcome)}))
    return fail(with_prefix(kPrefix, *error));
  return ScanRow{std::move(*action), std::move(*peserta), std::move(*gate), std::move(*revision), std::move(*outcome)};
}

// An UPDATE that matches no row also succeeds, so callers first prove with read_scan_row that the
// scan exists. Callers pass 'none' to clear a recording.
Status set_scan_action(sqlite::Connection& db, std::string_view scan_id, const char* action) {
  constexpr std::string_view kPrefix = "Audit gagal diperbarui: ";
  auto stmt = db.cached("UPDATE audit_log SET action = ?2 WHERE scan_id = ?1");
  if (!stmt) return fail(with_prefix(kPrefix, stmt.error()));
  auto status = stmt->bind_all(scan_id, action);
  if (status) status = stmt->run();
  if (!status) return fail(with_prefix(kPrefix, status.error()));
  return {};
}

}  // namespace

Expected<AttendanceRecordResult> record_scan_action(AuditStore& store, std::string_view scan_id, GateAction action,
                                                    bool checkout_allowed) {
  // Tested before the ledger is opened, so at a check-in-only gate even a repeat of an already
  // recorded check-out gets this refusal and not already_committed.
  if (action == GateAction::CheckOut && !checkout_allowed)
    return fail("E-CHECKOUT-UNSUPPORTED: Gate ini hanya melayani check-in.");
  auto lock = store.lock();
  if (!lock) return fail(lock.error());
  auto& db = lock->get();
  // Declared after the lock and therefore destroyed before it: on an early return the rollback
  // runs while the ledger is still locked.
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(with_prefix(kTxOpenFailed, tx.error()));

  auto scan = read_scan_row(db, scan_id);
  if (!scan) return fail(scan.error());
  const ScanRow& row = *scan;
  // The participant test comes before the outcome test, so a scan that has neither a participant
  // nor a permit is reported as E-UNKNOWN-SCAN.
  if (!row.peserta_id) return fail("E-UNKNOWN-SCAN: Pemindaian ini tidak terkait peserta mana pun.");
  if (row.outcome != "permit") return fail(std::string(kNotPermittedText));
  const std::string& peserta_id = *row.peserta_id;

  AttendanceRecordResult result;
  result.scan_id = std::string(scan_id);
  result.peserta_id = peserta_id;
  result.action = action;

  // First recording of this scan: presence at the scan's own gate decides. If scan A has checked a
  // participant in, a check-in with a second scan B is refused here, while a check-out with B goes
  // through.
  if (row.action == "none") {
    auto presence = read_participant_state(db, peserta_id, row.gate_id);
    if (!presence) return fail(presence.error());
    if (action == GateAction::CheckIn && presence->is_inside)
      return fail("E-ALREADY-CHECKED-IN: Peserta sudah check-in di gate ini.");
    if (action == GateAction::CheckOut && !presence->is_inside)
      return fail("E-NOT-CHECKED-IN: Peserta belum check-in di gate ini.");
  } else if (row.action == ledger::action_text(action)) {
    // The same action on the same scan is a repeat, so the presence rules are skipped. They would
    // refuse it, because the first check-in already put the participant inside. The answer carries
    // presence as it stands now.
    auto presence = read_participant_state(db, peserta_id, row.gate_id);
    if (!presence) return fail(presence.error());
    result.already_committed = true;
    result.prior_activity = *presence;
    return result;  // nothing written; the guard ends the read transaction
  } else {
    // The scan holds the opposite action. It has to be reverted to 'none' before it can be
    // recorded differently; otherwise one scan would stand for both a check-in and a check-out.
    return fail("E-DUPLICATE-SCAN: Pemindaian ini sudah dicatat sebagai " + row.action + ".");
  }

  // The event takes over the flag of the decision row, so a simulated scan yields a simulated
  // event.
  auto simulated = scan_is_simulated(db, scan_id);
  if (!simulated) return fail(with_prefix("Status simulasi gagal dibaca: ", simulated.error()));
  if (auto status = set_scan_action(db, scan_id, ledger::action_text(action)); !status) return fail(status.error());
  // The event is stamped with the time of recording; the row's own timestamp remains that of the
  // decision. Gate and revision come from the stored row, not from whatever is active now.
  NewAttendanceEvent event{scan_id, peserta_id, row.gate_id,   store.device_id(), action,
                           ledger_now(), row.revision, *simulated != 0, checkout_allowed};
  if (auto inserted = insert_attendance_event(db, event); !inserted) return fail(inserted.error());
  // Folded after the event is inserted, so the presence returned to the caller already includes
  // it.
  auto folded = refold_presence(db, peserta_id, row.gate_id);
  if (!folded) return fail(folded.error());
  // Until this commit succeeds, every return above undoes the action, the event and the presence
  // together.
  if (auto status = tx->commit(); !status) return fail(with_prefix(kTxCommitFailed, status.error()));
  result.prior_activity = *folded;
  return result;
}

Expected<AttendanceRecordResult> revert_scan_action(AuditStore& store, std::string_view scan_id) {
  auto lock = store.lock();
  if (!lock) return fail(lock.error());
  auto& db = lock->get();
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(with_prefix(kTxOpenFailed, tx.error()));

  auto scan = read_scan_row(db, scan_id);
  if (!scan) return fail(scan.error());
  const ScanRow& row = *scan;
  if (!row.peserta_id) return fail("E-UNKNOWN-SCAN: Pemindaian tidak terkait peserta.");
  // 'none' is no action to undo, so a second undo of the same scan ends here. The action is kept
  // for the result, because the row is about to lose it.
  const auto undone = ledger::action_of(row.action);
  if (!undone) return fail("E-NOT-RECORDED: Pemindaian ini belum dicatat.");

  if (auto status = set_scan_action(db, scan_id, "none"); !status) return fail(status.error());
  if (auto status = revoke_scan_events(db, scan_id, *row.peserta_id, row.gate_id); !status)
    return fail(status.error());
  // The fold has to follow the revocation, or the revoked events would still count towards
  // presence.
  auto folded = refold_presence(db, *row.peserta_id, row.gate_id);
  if (!folded) return fail(folded.error());
  if (auto status = tx->commit(); !status) return fail(with_prefix(kTxCommitFailed, status.error()));
  return AttendanceRecordResult{std::string(scan_id), *row.peserta_id, *undone, false, *folded};
}

}  // namespace gate

namespace gate {

// ordered_json keeps the keys in the order they are assigned here. The action is written with
// gate_action_word, not with the text stored in audit_log.
nlohmann::ordered_json to_json(const AttendanceRecordResult& value) {
  nlohmann::ordered_json json;
  json["scan_id"] = value.scan_id;
  json["peserta_id"] = value.peserta_id;
  json["action"] = std::string(gate_action_word(value.action));
  json["already_committed"] = value.already_committed;
  json["prior_activity"] = to_json(value.prior_activity);
  return json;
}

}  // namespace gate
