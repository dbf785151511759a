/*
 * Carries attendance events between the ledger and the hub and reads the heartbeat's counters.
 * Going out, a caller reads the pending events, sends them and hands the same events back for
 * marking; the ledger lock is free in between, which is why a mark carries the revocation time
 * that was sent. Coming in, an event is inserted, or applied as a revocation to the stored one,
 * and the participant and gate pairs it changed are folded before the commit. Statement errors
 * return at once with a prefix naming the step, before any commit.
 */
#include "audit/exchange.hpp"

#include <set>
#include <utility>

#include "audit/ledger_internal.hpp"

namespace gate {

using ledger::error_of;
using ledger::first_error;
using ledger::with_prefix;

namespace {

// The one integer of a single-row query.
Expected<std::int64_t> count_of(sqlite::Connection& db, const char* sql, std::string_view prefix) {
  auto stmt = db.cached(sql);
  if (!stmt) return fail(with_prefix(prefix, stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(with_prefix(prefix, row.error()));
  // A COUNT without GROUP BY gives exactly one row, so this branch is for a query of another kind.
  if (!*row) return fail(with_prefix(prefix, "Query returned no rows"));
  auto value = stmt->int64(0);
  if (!value) return fail(with_prefix(prefix, value.error()));
  return *value;
}

// Shared by count_pending_events and telemetry_counts so that both give the same number. The
// condition is the one pending_attendance_events selects by; change them together.
constexpr const char* kCountPendingSql =
    "SELECT COUNT(*) FROM attendance_events WHERE pending_push = 1 AND simulated = 0";

}  // namespace

// Relies on the column order of the caller's SELECT. Two text columns swapped there, such as
// event_id and scan_id, would raise no error and just fill the wrong fields.
Expected<AttendanceEvent> attendance_event_from_row(const sqlite::Statement& row) {
  auto event_id = row.text(0);
  auto scan_id = row.text(1);
  auto peserta_id = row.text(2);
  auto gate_id = row.text(3);
  auto device_id = row.optional_text(4);
  auto action = row.text(5);
  auto occurred_at = row.real(6);
  auto revision = row.optional_text(7);
  auto presence_tracked = row.int32(8);
  auto revoked_at = row.optional_real(9);
  // Each of the ten reads may hold an error instead of a value, so none is dereferenced before
  // this check has passed.
  if (const std::string* error =
          first_error({error_of(event_id), error_of(scan_id), error_of(peserta_id), error_of(gate_id),
                       error_of(device_id), error_of(action), error_of(occurred_at), error_of(revision),
                       error_of(presence_tracked), error_of(revoked_at)}))
    return fail(*error);
  AttendanceEvent event;
  event.event_id = std::move(*event_id);
  event.scan_id = std::move(*scan_id);
  event.peserta_id = std::move(*peserta_id);
  event.gate_id = std::move(*gate_id);
  event.device_id = std::move(*device_id);
  event.action = std::move(*action);
  event.occurred_at = *occurred_at;
  event.revision = std::move(*revision);
  // The column is an integer; any value but 0 counts as true.
  event.presence_tracked = *presence_tracked != 0;
  event.revoked_at = *revoked_at;
  return event;
}

// Reading leaves pending_push as it is, so the same events come back on the next call until
// mark_events_pushed clears them. A limit of 0 gives an empty list; SQLite takes a negative one as
// no limit.
Expected<std::vector<AttendanceEvent>> pending_attendance_events(AuditStore& store, std::int64_t limit) {
  auto lock = store.lock();
  if (!lock) return fail(lock.error());
  auto stmt = lock->get().cached(
      "SELECT event_id, scan_id, peserta_id, gate_id, device_id, action, occurred_at, revision, presence_tracked, "
      "revoked_at FROM attendance_events WHERE pending_push = 1 AND simulated = 0 ORDER BY local_seq ASC LIMIT ?1");
  if (!stmt) return fail(with_prefix("Query event tertunda gagal dibuat: ", stmt.error()));
  if (auto status = stmt->bind(1, limit); !status)
    return fail(with_prefix("Query event tertunda gagal: ", status.error()));
  return ledger::read_rows(*stmt, "Event tertunda tidak valid: ", attendance_event_from_row);
}

Status mark_events_pushed(AuditStore& store, std::span<const PushedEventMark> sent) {
  // Returns before taking the lock, so an empty list succeeds even when the lock is poisoned.
  if (sent.empty()) return {};
  auto lock = store.lock();
  if (!lock) return fail(lock.error());
  auto& db = lock->get();
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(with_prefix(kTxOpenFailed, tx.error()));
  constexpr std::string_view kPrefix = "Tanda kirim event gagal disimpan: ";
  // "IS" compares NULL with NULL as equal: a live event sent live, or a
  // revoked event sent with the same revocation time.
  auto stmt = db.cached("UPDATE attendance_events SET pending_push = 0 WHERE event_id = ?1 AND revoked_at IS ?2");
  if (!stmt) return fail(with_prefix(kPrefix, stmt.error()));
  for (const auto& mark : sent) {
    // SQLite takes new bindings on a statement that has been stepped only after a reset, so this
    // must come before the bind in each round.
    stmt->reset();
    // Example: an event was sent live, so its mark holds NULL, but it was undone at 1700.5 in the
    // meantime. NULL IS 1700.5 is false, no row changes, the run still succeeds and the event
    // stays pending.
    auto status = stmt->bind_all(mark.event_id, mark.revoked_at);
    if (status) status = stmt->run();
    if (!status) return fail(with_prefix(kPrefix, status.error()));
  }
  // The marks take effect together here. A failure in the loop returns earlier, so none of them is
  // kept and the whole list remains pending.
  if (auto status = tx->commit(); !status) return fail(with_prefix(kTxCommitFailed, status.error()));
  return {};
}

// Reduces each event to its id and revocation time, the two values the UPDATE compares, and leaves
// the work to the other overload.
Status mark_events_pushed(AuditStore& store, std::span<const AttendanceEvent> sent) {
  std::vector<PushedEventMark> marks;
  marks.reserve(sent.size());
  for (const auto& event : sent) marks.push_back(PushedEventMark{event.event_id, event.revoked_at});
  return mark_events_pushed(store, std::span<const PushedEventMark>(marks));
}

Expected<std::int64_t> count_pending_events(AuditStore& store) {
  auto lock = store.lock();
  if (!lock) return fail(lock.error());
  return count_of(lock->get(), kCountPendingSql, "Hitung event tertunda gagal: ");
}

Expected<std::optional<std::string>> read_sync_cursor(AuditStore& store) {
  constexpr std::string_view kPrefix = "Cursor sinkronisasi gagal dibaca: ";
  auto lock = store.lock();
  if (!lock) return fail(lock.error());
  auto stmt = lock->get().cached("SELECT cursor FROM attendance_sync_state WHERE id = 1");
  if (!stmt) return fail(with_prefix(kPrefix, stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(with_prefix(kPrefix, row.error()));
  // Without row 1 the result is absent, just as for a NULL cursor; neither is an error, and the
  // caller cannot tell them apart.
  if (!*row) return std::optional<std::string>{};
  auto cursor = stmt->optional_text(0);
  if (!cursor) return fail(with_prefix(kPrefix, cursor.error()));
  return std::move(*cursor);
}

Status store_sync_cursor(AuditStore& store, std::string_view cursor) {
  constexpr std::string_view kPrefix = "Cursor sinkronisasi gagal disimpan: ";
  auto lock = store.lock();
  if (!lock) return fail(lock.error());
  // The fixed id 1 sends later calls into the conflict clause, so they overwrite the row instead
  // of adding one. The time moves on even when the cursor text is the same. One statement needs no
  // transaction.
  auto stmt = lock->get().cached(
      "INSERT INTO attendance_sync_state (id, cursor, last_success_at) VALUES (1, ?1, ?2) "
      "ON CONFLICT (id) DO UPDATE SET cursor = excluded.cursor, last_success_at = excluded.last_success_at");
  if (!stmt) return fail(with_prefix(kPrefix, stmt.error()));
  auto status = stmt->bind_all(cursor, ledger_now());
  if (status) status = stmt->run();
  if (!status) return fail(with_prefix(kPrefix, status.error()));
  return {};
}

// Tries the insert first and looks at the stored row only when the insert was ignored: a
// revocation may then apply, otherwise the event is a duplicate. An unacceptable event is counted
// and skipped, while a database error gives up the whole merge, counts included.
Expected<IngestCounts> merge_hub_events(AuditStore& store, std::string_view gate_id,
                                        std::span<const AttendanceEvent> events,
                                        const std::function<bool(std::string_view)>& is_participant) {
  IngestCounts counts;
  if (events.empty()) return counts;
  auto lock = store.lock();
  if (!lock) return fail(lock.error());
  auto& db = lock->get();
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(with_prefix(kTxOpenFailed, tx.error()));

  constexpr std::string_view kInsertPrefix = "Event masuk gagal disimpan: ";
  constexpr std::string_view kRevokePrefix = "Pembatalan event gagal disimpan: ";
  // pending_push is stored as 0, which keeps received events out of pending_attendance_events, so
  // they are not sent back to the hub.
  auto insert = db.cached(
      "INSERT OR IGNORE INTO attendance_events (event_id, scan_id, peserta_id, gate_id, device_id, action, "
      "occurred_at, revision, simulated, presence_tracked, revoked_at, pending_push) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9, ?10, 0)");
  if (!insert) return fail(with_prefix(kInsertPrefix, insert.error()));
  // The stored row's own pair is folded, whatever pair the hub names.
  auto revoke = db.cached(
      "UPDATE attendance_events SET revoked_at = ?2 WHERE event_id = ?1 AND revoked_at IS NULL "
      "RETURNING peserta_id, gate_id");
  if (!revoke) return fail(with_prefix(kRevokePrefix, revoke.error()));

  const auto& own_device = store.device_id();
  // A set, so three events of one participant at one gate lead to a single fold.
  std::set<std::pair<std::string, std::string>> touched;
  for (const auto& event : events) {
    // The participant test stands last and is called just for events that passed the cheaper
    // comparisons.
    const bool acceptable = event.gate_id == gate_id &&
                            (event.action == "check_in" || event.action == "check_out") &&
                            !event.event_id.empty() && event.device_id != own_device &&
                            is_participant(event.peserta_id);
    if (!acceptable) {
      ++counts.rejected;
      continue;
    }
    insert->reset();
    auto status = insert->bind_all(event.event_id, event.scan_id, event.peserta_id, event.gate_id, event.device_id,
                                   event.action, event.occurred_at, event.revision, event.presence_tracked,
                                   event.revoked_at);
    if (status) status = insert->run();
    if (!status) return fail(with_prefix(kInsertPrefix, status.error()));
    // An ignored insert reports 0 changes, which tells a known event from a new one. A new event
    // that arrives already revoked is stored with its revocation time and counts as accepted, not
    // as revoked.
    if (db.changes() > 0) {
      touched.emplace(event.peserta_id, event.gate_id);
      ++counts.accepted;
      continue;
    }
    if (!event.revoked_at) {
      ++counts.duplicate;
      continue;
    }
    revoke->reset();
    if (auto bound = revoke->bind_all(event.event_id, *event.revoked_at); !bound)
      return fail(with_prefix(kRevokePrefix, bound.error()));
    auto row = revoke->step();
    if (!row) return fail(with_prefix(kRevokePrefix, row.error()));
    // The UPDATE matches live rows only. With revoked_at stored as 100 and 120 received, no row
    // comes back, 100 stays and the event counts as a duplicate.
    if (!*row) {
      ++counts.duplicate;
      continue;
    }
    // The texts must be read before run() below moves the statement past this row. That run brings
    // the RETURNING statement to its end; SQLite refuses a COMMIT while a writing statement is in
    // progress.
    auto peserta = revoke->text(0);
    auto gate = revoke->text(1);
    if (!peserta || !gate) return fail(with_prefix(kRevokePrefix, peserta ? gate.error() : peserta.error()));
    if (auto done = revoke->run(); !done) return fail(with_prefix(kRevokePrefix, done.error()));
    touched.emplace(std::move(*peserta), std::move(*gate));
    ++counts.revoked;
  }
  // Folding waits until all events are stored, so each pair is computed from the complete set, and
  // it runs inside the transaction, so events and presence are committed together or not at all.
  for (const auto& [peserta, gate] : touched) {
    if (auto folded = refold_presence(db, peserta, gate); !folded) return fail(folded.error());
  }
  if (auto status = tx->commit(); !status) return fail(with_prefix(kTxCommitFailed, status.error()));
  return counts;
}

// Three queries run under one hold of the lock, so no other ledger operation on this connection
// can change the rows between them.
Expected<TelemetryCounts> telemetry_counts(AuditStore& store, double since) {
  auto lock = store.lock();
  if (!lock) return fail(lock.error());
  auto& db = lock->get();
  TelemetryCounts counts;
  {
    constexpr std::string_view kPrefix = "Count telemetry gagal: ";
    // The real rows are all rows but the simulated ones, which have an index
    // of their own; the rows since the time come from the time index.
    auto stmt = db.cached(
        "SELECT (SELECT COUNT(*) FROM audit_log) - (SELECT COUNT(*) FROM audit_log WHERE simulated <> 0), COUNT(*), "
        "COALESCE(SUM(action = 'check_in'), 0), COALESCE(SUM(action = 'check_out'), 0), "
        "COALESCE(SUM(outcome = 'deny'), 0) FROM audit_log WHERE simulated = 0 AND timestamp >= ?1");
    // The total is a difference: 1000 rows of which 40 are simulated give 960, whatever `since`
    // is.
    if (!stmt) return fail(with_prefix(kPrefix, stmt.error()));
    if (auto status = stmt->bind(1, since); !status) return fail(with_prefix(kPrefix, status.error()));
    auto row = stmt->step();
    if (!row) return fail(with_prefix(kPrefix, row.error()));
    if (!*row) return fail(with_prefix(kPrefix, "Query returned no rows"));
    // The targets stand in the order of the SELECT's columns; a column added or moved there must
    // be added or moved here.
    std::int64_t* targets[] = {&counts.total, &counts.scans_since, &counts.check_ins_since, &counts.check_outs_since,
                               &counts.denied_since};
    // All five columns read as integers even when no row is recent enough: SUM over no rows is
    // NULL, and COALESCE makes it 0.
    for (int column = 0; column < 5; ++column) {
      auto value = stmt->int64(column);
      if (!value) return fail(with_prefix(kPrefix, value.error()));
      *targets[column] = *value;
    }
  }
  // Neither `since` nor a gate narrows this count; it takes the presence rows as they stand, those
  // of other gates included.
  auto inside = count_of(db, "SELECT COUNT(*) FROM participant_state WHERE is_inside = 1", "Count presence gagal: ");
  if (!inside) return fail(inside.error());
  counts.inside_now = *inside;
  auto pending = count_of(db, kCountPendingSql, "Count event tertunda gagal: ");
  if (!pending) return fail(pending.error());
  counts.pending_events = *pending;
  return counts;
}

}  // namespace gate
