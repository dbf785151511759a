/*
 * Appends and revokes attendance events, folds a pair's live events into one presence row, and
 * reads that row back. Inserting and revoking touch attendance_events alone, so refold_presence
 * has to run for the pair afterwards, or readers keep seeing the earlier fold. Rebuilding repeats
 * that fold over the known pairs, and seeding turns recorded scans into events before it rebuilds.
 * The read path returns the cached row without folding. A failure stops the function at that step
 * and goes back as text.
 */
#include "audit/attendance_events.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "audit/ledger_internal.hpp"
#include "platform/crypto.hpp"

namespace gate {

using ledger::error_of;
using ledger::first_error;
using ledger::read_rows;
using ledger::with_prefix;

namespace {

// Clamps a 64-bit count to the 32-bit field of PriorActivity: 3,000,000,000 becomes 2,147,483,647
// instead of wrapping. There is no lower bound check because the fold's counters start at 0 and
// only grow.
std::int32_t saturate_count(std::int64_t value) {
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

}  // namespace

Expected<std::string> insert_attendance_event(sqlite::Connection& db, const NewAttendanceEvent& event) {
  constexpr std::string_view kPrefix = "Event kehadiran gagal disimpan: ";
  auto stmt = db.cached(
      "INSERT INTO attendance_events (event_id, scan_id, peserta_id, gate_id, device_id, action, occurred_at, "
      "revision, simulated, presence_tracked, pending_push) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!stmt) return fail(with_prefix(kPrefix, stmt.error()));
  std::string event_id = uuid_v4();
  // The values follow the numbers ?1 to ?11, so a new column has to be added in the same place
  // here and in the SQL. The last one, the negated simulated flag, is pending_push.
  auto status = stmt->bind_all(event_id, event.scan_id, event.peserta_id, event.gate_id, event.device_id,
                               ledger::action_text(event.action), event.occurred_at, event.revision,
                               event.simulated, event.presence_tracked, !event.simulated);
  // The insert runs only after a successful bind, so the one check below reports whichever of the
  // two failed.
  if (status) status = stmt->run();
  if (!status) return fail(with_prefix(kPrefix, status.error()));
  return event_id;
}

// A scan without live events matches no row and still counts as success. The cached presence is
// left as it was; the caller refolds the pair to make the undo visible there.
Status revoke_scan_events(sqlite::Connection& db, std::string_view scan_id, std::string_view peserta_id,
                          std::string_view gate_id) {
  constexpr std::string_view kPrefix = "Event kehadiran gagal dibatalkan: ";
  // The parameter numbers do not follow their order in the text: the bind below passes scan id,
  // time, participant, gate as ?1 to ?4. The revoked_at test is what keeps a second undo from
  // moving the first time.
  auto stmt = db.cached(
      "UPDATE attendance_events SET revoked_at = ?2, pending_push = CASE WHEN simulated = 0 THEN 1 ELSE 0 END "
      "WHERE peserta_id = ?3 AND gate_id = ?4 AND scan_id = ?1 AND revoked_at IS NULL");
  if (!stmt) return fail(with_prefix(kPrefix, stmt.error()));
  auto status = stmt->bind_all(scan_id, ledger_now(), peserta_id, gate_id);
  if (status) status = stmt->run();
  if (!status) return fail(with_prefix(kPrefix, status.error()));
  return {};
}

// Starts from nothing on each call and walks the whole live history, so an event that arrives late
// or is revoked in the middle needs no special case. The cost grows with the number of live events
// of the pair.
Expected<PriorActivity> refold_presence(sqlite::Connection& db, std::string_view peserta_id,
                                        std::string_view gate_id) {
  // The live events in fold order; the last one is the newest.
  auto stmt = db.cached(
      "SELECT action, presence_tracked, scan_id, revision, occurred_at FROM attendance_events "
      "WHERE peserta_id = ?1 AND gate_id = ?2 AND revoked_at IS NULL "
      "ORDER BY occurred_at ASC, COALESCE(device_id, '') ASC, event_id ASC");
  if (!stmt) return fail(with_prefix("Query event kehadiran gagal dibuat: ", stmt.error()));
  if (auto status = stmt->bind_all(peserta_id, gate_id); !status)
    return fail(with_prefix("Query event kehadiran gagal: ", status.error()));

  // Counters are 64-bit while folding; they are clamped only in the returned value.
  std::int64_t check_ins = 0;
  std::int64_t check_outs = 0;
  bool inside = false;
  std::optional<GateAction> last_action;
  bool any = false;
  std::string last_scan_id;
  std::optional<std::string> last_revision;
  double last_timestamp = 0;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(with_prefix("Query event kehadiran gagal: ", row.error()));
    if (!*row) break;
    auto action = stmt->text(0);
    auto tracked = stmt->int64(1);
    auto scan_id = stmt->text(2);
    auto revision = stmt->optional_text(3);
    auto occurred = stmt->real(4);
    // The five columns are checked together before any is dereferenced. One unreadable event ends
    // the fold before the cache row is touched.
    if (const std::string* error = first_error({error_of(action), error_of(tracked), error_of(scan_id),
                                                error_of(revision), error_of(occurred)}))
      return fail(with_prefix("Event kehadiran tidak valid: ", *error));
    // Set for each live event, even one whose action is neither known word. Such an event supplies
    // the last scan, revision and time and keeps the cache row alive, but changes no count, no
    // last action and no presence.
    any = true;
    last_scan_id = std::move(*scan_id);
    last_revision = std::move(*revision);
    last_timestamp = *occurred;
    // The latest known action decides presence, not the difference of the counts. Tracked
    // check_in, check_out, then untracked check_in gives counts 2 and 1, last action CheckIn, and
    // not inside, because an untracked check-in sets inside to false.
    if (*action == "check_in") {
      ++check_ins;
      inside = *tracked != 0;
      last_action = GateAction::CheckIn;
    } else if (*action == "check_out") {
      ++check_outs;
      inside = false;
      last_action = GateAction::CheckOut;
    }
  }
  // Ends the read before participant_state is written; what the fold needs is already in locals.
  stmt->reset();

  // Without live events the row goes away, so a later read finds none and returns the same default
  // value as here. Deleting a row that does not exist is also a success.
  if (!any) {
    auto del = db.cached("DELETE FROM participant_state WHERE peserta_id = ?1 AND gate_id = ?2");
    if (!del) return fail(with_prefix("State peserta gagal dihapus: ", del.error()));
    auto status = del->bind_all(peserta_id, gate_id);
    if (status) status = del->run();
    if (!status) return fail(with_prefix("State peserta gagal dihapus: ", status.error()));
    return PriorActivity{};
  }

  PriorActivity result;
  result.check_in_count = saturate_count(check_ins);
  result.check_out_count = saturate_count(check_outs);
  result.last_action = last_action;
  result.is_inside = inside;

  // The conflict branch replaces every column outside the key, so nothing of an earlier fold
  // survives in the row.
  auto upsert = db.cached(
      "INSERT INTO participant_state (peserta_id, gate_id, last_action, is_inside, check_in_count, "
      "check_out_count, last_scan_id, last_revision, last_timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "ON CONFLICT (peserta_id, gate_id) DO UPDATE SET last_action = excluded.last_action, "
      "is_inside = excluded.is_inside, check_in_count = excluded.check_in_count, "
      "check_out_count = excluded.check_out_count, last_scan_id = excluded.last_scan_id, "
      "last_revision = excluded.last_revision, last_timestamp = excluded.last_timestamp");
  if (!upsert) return fail(with_prefix("Cache state peserta gagal disimpan: ", upsert.error()));
  // Stays empty, and is stored as NULL, when no live event had a known action.
  std::optional<std::string> action_word;
  if (last_action) action_word = ledger::action_text(*last_action);
  auto status = upsert->bind_all(peserta_id, gate_id, action_word, inside, check_ins, check_outs, last_scan_id,
                                 last_revision, last_timestamp);
  if (status) status = upsert->run();
  if (!status) return fail(with_prefix("Cache state peserta gagal disimpan: ", status.error()));
  return result;
}

Status rebuild_participant_states(sqlite::Connection& db) {
  using Pair = std::pair<std::string, std::string>;
  // The pairs are collected first because each refold writes participant_state, one of the two
  // tables this query reads.
  std::vector<Pair> pairs;
  {
    // UNION merges duplicates, so a pair found in both tables is folded once. The cache side
    // brings in pairs that have a row but no events, whose stale row the fold then deletes; the
    // event side includes pairs whose events are all revoked.
    auto stmt = db.prepare(
        "SELECT peserta_id, gate_id FROM attendance_events UNION SELECT peserta_id, gate_id FROM participant_state");
    if (!stmt) return fail(with_prefix("Query rebuild gagal dibuat: ", stmt.error()));
    auto read = read_rows(*stmt, "Query rebuild gagal: ", [](const sqlite::Statement& row) -> Expected<Pair> {
      auto peserta = row.text(0);
      if (!peserta) return fail(peserta.error());
      auto gate = row.text(1);
      if (!gate) return fail(gate.error());
      return Pair{std::move(*peserta), std::move(*gate)};
    });
    if (!read) return fail(read.error());
    pairs = std::move(*read);
  }
  // Stops at the first pair that fails. Pairs folded before it are already rewritten, so
  // all-or-nothing needs a transaction around the call.
  for (const auto& [peserta, gate] : pairs) {
    if (auto folded = refold_presence(db, peserta, gate); !folded) return fail(folded.error());
  }
  return {};
}

// The key covers participant and gate, so one step is enough: it yields the row or nothing. The
// result is as fresh as the last refold of the pair.
Expected<PriorActivity> read_participant_state(sqlite::Connection& db, std::string_view peserta_id,
                                               std::string_view gate_id) {
  constexpr std::string_view kPrefix = "State peserta gagal dibaca: ";
  auto stmt = db.cached(
      "SELECT check_in_count, check_out_count, last_action, is_inside FROM participant_state "
      "WHERE peserta_id = ?1 AND gate_id = ?2");
  if (!stmt) return fail(with_prefix(kPrefix, stmt.error()));
  if (auto status = stmt->bind_all(peserta_id, gate_id); !status) return fail(with_prefix(kPrefix, status.error()));
  auto row = stmt->step();
  if (!row) return fail(with_prefix(kPrefix, row.error()));
  if (!*row) return PriorActivity{};
  auto check_ins = stmt->int32(0);
  if (!check_ins) return fail(with_prefix(kPrefix, check_ins.error()));
  auto check_outs = stmt->int32(1);
  if (!check_outs) return fail(with_prefix(kPrefix, check_outs.error()));
  auto last_action = stmt->optional_text(2);
  if (!last_action) return fail(with_prefix(kPrefix, last_action.error()));
  auto inside = stmt->int64(3);
  if (!inside) return fail(with_prefix(kPrefix, inside.error()));
  PriorActivity result;
  result.check_in_count = *check_ins;
  result.check_out_count = *check_outs;
  // A NULL action leaves last_action absent, matching what the fold stored.
  if (*last_action) result.last_action = ledger::action_of(**last_action);
  result.is_inside = *inside != 0;
  return result;
}

// The guard lives until the return, so the whole read happens under the lock;
// read_participant_state itself takes none.
Expected<PriorActivity> prior_activity_for(AuditStore& store, std::string_view peserta_id, std::string_view gate_id) {
  auto lock = store.lock();
  if (!lock) return fail(lock.error());
  return read_participant_state(lock->get(), peserta_id, gate_id);
}

namespace {

// Owns its strings, since the rows are used after the query is finished and NewAttendanceEvent
// merely views them.
struct SeedRow {
  std::string scan_id;
  std::string peserta_id;
  std::string gate_id;
  std::optional<std::string> device_id;
  GateAction action = GateAction::CheckIn;
  double timestamp = 0;
  std::optional<std::string> revision;
  bool simulated = false;
};

Expected<std::vector<SeedRow>> read_seed_rows(sqlite::Connection& db) {
  // Rows without a participant are left out because attendance_events requires one. The order
  // gives events their local_seq in scan order; the fold sorts by its own keys.
  auto stmt = db.prepare(
      "SELECT scan_id, peserta_id, gate_id, device_id, action, timestamp, revision, simulated FROM audit_log "
      "WHERE action IN ('check_in', 'check_out') AND peserta_id IS NOT NULL ORDER BY timestamp ASC, audit_id ASC");
  if (!stmt) return fail(with_prefix("Query seeding gagal dibuat: ", stmt.error()));
  return read_rows(*stmt, "Query seeding gagal: ", [](const sqlite::Statement& row) -> Expected<SeedRow> {
    auto scan_id = row.text(0);
    auto peserta = row.text(1);
    auto gate = row.text(2);
    auto device = row.optional_text(3);
    auto action = row.text(4);
    auto timestamp = row.real(5);
    auto revision = row.optional_text(6);
    auto simulated = row.int64(7);
    if (const std::string* error =
            first_error({error_of(scan_id), error_of(peserta), error_of(gate), error_of(device), error_of(action),
                         error_of(timestamp), error_of(revision), error_of(simulated)}))
      return fail(*error);
    SeedRow seed;
    seed.scan_id = std::move(*scan_id);
    seed.peserta_id = std::move(*peserta);
    seed.gate_id = std::move(*gate);
    seed.device_id = std::move(*device);
    // Two outcomes suffice here, as the query admits just these two words.
    seed.action = *action == "check_in" ? GateAction::CheckIn : GateAction::CheckOut;
    seed.timestamp = *timestamp;
    seed.revision = std::move(*revision);
    seed.simulated = *simulated != 0;
    return seed;
  });
}

Expected<std::vector<std::string>> read_tracking_gates(sqlite::Connection& db) {
  // A gate counts as tracking presence if any cached row shows someone inside or a check-out. A
  // gate with check-ins alone and nobody inside is not in the list.
  auto stmt = db.prepare(
      "SELECT DISTINCT gate_id FROM participant_state WHERE is_inside = 1 OR check_out_count > 0");
  if (!stmt) return fail(with_prefix("Query mode gate gagal dibuat: ", stmt.error()));
  return read_rows(*stmt, "Query mode gate gagal: ", [](const sqlite::Statement& row) { return row.text(0); });
}

}  // namespace

// Can run at each opening of the ledger: once a first run has committed events, the check below
// ends later runs early.
Status seed_attendance_events(sqlite::Connection& db) {
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(with_prefix(kTxOpenFailed, tx.error()));
  {
    // Revoked events count too, so a ledger whose events were all undone is not seeded again. The
    // block drops the statement, stepped to its row but not to its end, before the table is
    // written.
    auto stmt = db.prepare("SELECT EXISTS(SELECT 1 FROM attendance_events)");
    if (!stmt) return fail(with_prefix("Cek event kehadiran gagal: ", stmt.error()));
    auto row = stmt->step();
    if (!row) return fail(with_prefix("Cek event kehadiran gagal: ", row.error()));
    auto exists = *row ? stmt->int64(0) : Expected<std::int64_t>(0);
    if (!exists) return fail(with_prefix("Cek event kehadiran gagal: ", exists.error()));
    if (*exists != 0) return {};
  }
  auto rows = read_seed_rows(db);
  if (!rows) return fail(rows.error());
  // Returning here also skips the rebuild, which would otherwise delete cache rows that have no
  // events behind them.
  if (rows->empty()) return {};
  // Has to be read before the rebuild overwrites the cache it is derived from.
  auto gates = read_tracking_gates(db);
  if (!gates) return fail(gates.error());
  for (const auto& row : *rows) {
    // The flag is per gate, not per scan. If one participant is cached as inside at gate A, every
    // seeded check-in at A is tracked; at gate B, with check-ins only and nobody inside, they are
    // counted but put nobody inside.
    bool tracked = false;
    for (const auto& gate : *gates) tracked = tracked || gate == row.gate_id;
    // The event holds views and references into row, which stays alive in rows throughout the
    // insert.
    NewAttendanceEvent event{row.scan_id,   row.peserta_id, row.gate_id,   row.device_id, row.action,
                             row.timestamp, row.revision,   row.simulated, tracked};
    if (auto inserted = insert_attendance_event(db, event); !inserted) return fail(inserted.error());
  }
  // Runs after the last insert so that each pair is folded once over its full history, and before
  // the commit so that events and presence become visible together.
  if (auto status = rebuild_participant_states(db); !status) return fail(status.error());
  if (auto status = tx->commit(); !status) return fail(with_prefix(kTxCommitFailed, status.error()));
  return {};
}

}  // namespace gate
