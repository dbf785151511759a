/*
 * Reads the audit log as counts, newest-first pages, one participant's history and per-participant
 * gate summaries, gives these results their JSON form, and deletes simulated scans. Each query
 * takes the store's lock, prepares and binds a statement while holding it, and turns rows into
 * structs by column position, so a SELECT list and its reader must change together. A row that
 * cannot be read fails the whole call with a prefixed message instead of being skipped. The purge
 * is the one writer here: it removes events, then audit rows, then rebuilds the participant
 * states, all in a single transaction.
 */
#include "audit/queries.hpp"

#include <algorithm>
#include <utility>

#include "audit/attendance_events.hpp"
#include "audit/ledger_internal.hpp"
#include "platform/json.hpp"

namespace gate {

using ledger::error_of;
using ledger::first_error;
using ledger::read_rows;
using ledger::with_prefix;

namespace {

// The order is a contract with audit_entry_from_row, which reads these columns as positions 0 to
// 18. A column inserted in the middle shifts each later position, so a new one is best added at
// the end, with its read added there too. Both the page and the history query use this list.
constexpr const char* kAuditColumns =
    "audit_id, scan_id, credential_ref, credential_type, gate_id, timestamp, source, outcome, action, revision, "
    "peserta_id, name, denial_code, denial_message, synced, simulated, device_id, category, origin";

}  // namespace

// Every key is set on each call, in this order, which ordered_json keeps. Optional fields go
// through json_or_null, so a missing value does not drop its key.
nlohmann::ordered_json to_json(const AuditEntry& value) {
  nlohmann::ordered_json json;
  json["audit_id"] = value.audit_id;
  json["scan_id"] = value.scan_id;
  json["credential_ref"] = value.credential_ref;
  json["credential_type"] = value.credential_type;
  json["gate_id"] = value.gate_id;
  json["timestamp"] = value.timestamp;
  json["source"] = value.source;
  json["outcome"] = value.outcome;
  json["action"] = value.action;
  json["revision"] = json_or_null(value.revision);
  json["peserta_id"] = json_or_null(value.peserta_id);
  json["name"] = json_or_null(value.name);
  json["denial_code"] = json_or_null(value.denial_code);
  json["denial_message"] = json_or_null(value.denial_message);
  json["synced"] = value.synced;
  json["simulated"] = value.simulated;
  json["device_id"] = json_or_null(value.device_id);
  json["category"] = json_or_null(value.category);
  json["origin"] = json_or_null(value.origin);
  return json;
}

// These keys are camelCase, unlike the snake_case keys of the audit entry above, so the two shapes
// are not interchangeable for a consumer.
nlohmann::ordered_json to_json(const AttendanceSummaryRow& value) {
  nlohmann::ordered_json json;
  json["pesertaId"] = value.peserta_id;
  json["outcome"] = value.outcome;
  json["action"] = value.action;
  json["name"] = json_or_null(value.name);
  json["denialMessage"] = json_or_null(value.denial_message);
  json["simulated"] = value.simulated;
  json["credentialRef"] = json_or_null(value.credential_ref);
  json["lastTimestamp"] = value.last_timestamp;
  json["checkinAt"] = json_or_null(value.checkin_at);
  json["checkoutAt"] = json_or_null(value.checkout_at);
  json["category"] = json_or_null(value.category);
  json["origin"] = json_or_null(value.origin);
  json["checkInCount"] = value.check_in_count;
  json["checkOutCount"] = value.check_out_count;
  return json;
}

nlohmann::ordered_json to_json(const AuditCounts& value) {
  nlohmann::ordered_json json;
  json["total"] = value.total;
  json["unsynced"] = value.unsynced;
  return json;
}

// Expects a statement standing on a row selected with kAuditColumns. All columns are read before
// any is checked, and the entry is filled only once every read has succeeded, so no half-filled
// entry is returned.
Expected<AuditEntry> audit_entry_from_row(const sqlite::Statement& row) {
  AuditEntry entry;
  auto audit_id = row.int64(0);
  auto scan_id = row.text(1);
  auto credential_ref = row.text(2);
  auto credential_type = row.text(3);
  auto gate_id = row.text(4);
  auto timestamp = row.real(5);
  auto source = row.text(6);
  auto outcome = row.text(7);
  auto action = row.text(8);
  auto revision = row.optional_text(9);
  auto peserta_id = row.optional_text(10);
  auto name = row.optional_text(11);
  auto denial_code = row.optional_text(12);
  auto denial_message = row.optional_text(13);
  auto synced = row.int32(14);
  auto simulated = row.int32(15);
  auto device_id = row.optional_text(16);
  auto category = row.optional_text(17);
  auto origin = row.optional_text(18);
  // This check must come before the dereferences below, since an Expected holding an error has no
  // value to take. The list follows column order, so with several bad columns the leftmost one is
  // reported.
  if (const std::string* error = first_error(
          {error_of(audit_id), error_of(scan_id), error_of(credential_ref), error_of(credential_type),
           error_of(gate_id), error_of(timestamp), error_of(source), error_of(outcome), error_of(action),
           error_of(revision), error_of(peserta_id), error_of(name), error_of(denial_code), error_of(denial_message),
           error_of(synced), error_of(simulated), error_of(device_id), error_of(category), error_of(origin)}))
    return fail(*error);
  entry.audit_id = *audit_id;
  entry.scan_id = std::move(*scan_id);
  entry.credential_ref = std::move(*credential_ref);
  entry.credential_type = std::move(*credential_type);
  entry.gate_id = std::move(*gate_id);
  entry.timestamp = *timestamp;
  entry.source = std::move(*source);
  entry.outcome = std::move(*outcome);
  entry.action = std::move(*action);
  entry.revision = std::move(*revision);
  entry.peserta_id = std::move(*peserta_id);
  entry.name = std::move(*name);
  entry.denial_code = std::move(*denial_code);
  entry.denial_message = std::move(*denial_message);
  // Any nonzero number counts as true, which agrees with the "synced <> 0" test in the count
  // queries.
  entry.synced = *synced != 0;
  entry.simulated = *simulated != 0;
  entry.device_id = std::move(*device_id);
  entry.category = std::move(*category);
  entry.origin = std::move(*origin);
  return entry;
}

namespace {

// The SQL passed in must give one row with the total in column 0 and the unsynced number in column
// 1. The lock is a local, so it is held until both columns have been read. A lock failure is
// passed on as it is; later failures get the count prefix.
Expected<AuditCounts> count_rows(AuditStore& store, std::string_view sql) {
  constexpr std::string_view kPrefix = "Count audit gagal: ";
  auto lock = store.lock();
  if (!lock) return fail(lock.error());
  auto stmt = lock->get().cached(sql);
  if (!stmt) return fail(with_prefix(kPrefix, stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(with_prefix(kPrefix, row.error()));
  // An aggregate without GROUP BY gives a row even for an empty table, so zero entries arrive as 0
  // and 0. Getting no row at all therefore means the SQL has the wrong shape and is reported as an
  // error, not as zero.
  if (!*row) return fail(with_prefix(kPrefix, "Query returned no rows"));
  auto total = stmt->int64(0);
  if (!total) return fail(with_prefix(kPrefix, total.error()));
  auto unsynced = stmt->int64(1);
  if (!unsynced) return fail(with_prefix(kPrefix, unsynced.error()));
  return AuditCounts{*total, *unsynced};
}

}  // namespace

// The unexported rows are counted as all rows less the exported ones: only
// the exported ones have an index of their own (see the ledger's indexes),
// and neither count reads the table.
Expected<AuditCounts> audit_counts(AuditStore& store) {
  // Each subquery gives exactly one row, so the cross join gives one row as well. With 10 rows of
  // which 7 are exported, the result is total 10 and unsynced 3.
  return count_rows(store,
                    "SELECT every.n, every.n - exported.n FROM (SELECT COUNT(*) AS n FROM audit_log) AS every, "
                    "(SELECT COUNT(*) AS n FROM audit_log WHERE synced <> 0) AS exported");
}

// The total covers the whole table, while the unsynced number covers only rows that pass the
// gate_id condition. With 10 rows, 8 passing and 5 of those exported, the result is total 10 and
// unsynced 3. The gated and exported subqueries must keep the same gate_id condition, or the
// subtraction would compare different sets and could go negative.
Expected<AuditCounts> reset_guard_counts(AuditStore& store) {
  return count_rows(store,
                    "SELECT every.n, gated.n - exported.n FROM (SELECT COUNT(*) AS n FROM audit_log) AS every, "
                    "(SELECT COUNT(*) AS n FROM audit_log WHERE gate_id <> '') AS gated, "
                    "(SELECT COUNT(*) AS n FROM audit_log WHERE synced <> 0 AND gate_id <> '') AS exported");
}

Expected<std::vector<AuditEntry>> query_audit_page(AuditStore& store, std::int64_t limit, std::int64_t offset) {
  // A limit of 0 or -5 becomes 1 and 5000 becomes 1000. The lower bound matters because SQLite
  // treats a negative LIMIT as no limit, which would read the whole table.
  limit = std::clamp<std::int64_t>(limit, 1, 1000);
  offset = std::max<std::int64_t>(offset, 0);
  auto lock = store.lock();
  if (!lock) return fail(lock.error());
  // Several scans can share a timestamp; audit_id as second key fixes their order, so that
  // neighbouring pages do not repeat or miss rows merely because ties were sorted differently.
  static const std::string sql = std::string("SELECT ") + kAuditColumns +
                                 " FROM audit_log ORDER BY timestamp DESC, audit_id DESC LIMIT ?1 OFFSET ?2";
  auto stmt = lock->get().cached(sql);
  if (!stmt) return fail(with_prefix("Query audit gagal dibuat: ", stmt.error()));
  if (auto status = stmt->bind_all(limit, offset); !status)
    return fail(with_prefix("Query audit gagal: ", status.error()));
  return read_rows(*stmt, "Record audit tidak valid: ", audit_entry_from_row);
}

// Returns the participant's entries from every gate, simulated ones included, with no limit on
// their number. A participant without entries gives an empty list, not an error.
Expected<std::vector<AuditEntry>> query_audit_history(AuditStore& store, std::string_view peserta_id) {
  auto lock = store.lock();
  if (!lock) return fail(lock.error());
  static const std::string sql = std::string("SELECT ") + kAuditColumns +
                                 " FROM audit_log WHERE peserta_id = ?1 ORDER BY timestamp DESC, audit_id DESC";
  auto stmt = lock->get().cached(sql);
  if (!stmt) return fail(with_prefix("Query history gagal dibuat: ", stmt.error()));
  if (auto status = stmt->bind(1, peserta_id); !status)
    return fail(with_prefix("Query history gagal: ", status.error()));
  return read_rows(*stmt, "Record history tidak valid: ", audit_entry_from_row);
}

// One pass over the participant index (for one participant, over that
// participant's entries) sums up each participant's rows at the gate, then
// the latest of them (newest time, then highest id) is read from the table;
// neither step reads any other row of the table.
#define GATE_SUMMARY_SQL(FILTER)                                                                              \
  "SELECT l.peserta_id, l.outcome, l.action, l.name, l.denial_message, l.simulated, l.credential_ref, "      \
  "l.timestamp, g.checkin_at, g.checkout_at, l.category, l.origin, g.in_count, g.out_count FROM ("           \
  " SELECT peserta_id,"                                                                                       \
  "  MAX(CASE WHEN action = 'check_in' THEN timestamp END) AS checkin_at,"                                    \
  "  MAX(CASE WHEN action = 'check_out' THEN timestamp END) AS checkout_at,"                                  \
  "  SUM(action = 'check_in') AS in_count, SUM(action = 'check_out') AS out_count"                            \
  " FROM audit_log WHERE " FILTER " GROUP BY peserta_id"                                                      \
  ") AS g JOIN audit_log AS l ON l.audit_id = (SELECT audit_id FROM audit_log"                                \
  " WHERE peserta_id = g.peserta_id AND gate_id = ?1 ORDER BY timestamp DESC, audit_id DESC LIMIT 1)"

// Totals come from all of a participant's rows at the gate, the descriptive fields from the latest
// one. Check-ins at 100 and 300, a check-out at 200 and a row with action 'none' at 400 give
// checkin_at 300, checkout_at 200, counts 2 and 1, and last_timestamp 400 with that last row's
// outcome. MAX skips the NULLs of its CASE, so a participant who never checked out has no
// checkout_at. The SQL sets no final order, so callers must not rely on one.
Expected<std::vector<AttendanceSummaryRow>> attendance_summary(AuditStore& store, std::string_view gate_id,
                                                               std::optional<std::string_view> peserta_id) {
  constexpr std::string_view kRowPrefix = "Ringkasan kehadiran tidak valid: ";
  auto lock = store.lock();
  if (!lock) return fail(lock.error());
  // The filter is pasted in as a string literal, which gives two fixed SQL texts. Without a
  // participant, the NOT NULL test keeps scans that name nobody from forming a group of their own.
  // In both texts ?1 is the gate, which the lookup of the latest row uses too.
  auto stmt = peserta_id ? lock->get().cached(GATE_SUMMARY_SQL("peserta_id = ?2 AND gate_id = ?1"))
                         : lock->get().cached(GATE_SUMMARY_SQL("gate_id = ?1 AND peserta_id IS NOT NULL"));
  if (!stmt) return fail(with_prefix("Query kehadiran gagal dibuat: ", stmt.error()));
  if (auto status = stmt->bind(1, gate_id); !status)
    return fail(with_prefix("Query kehadiran gagal: ", status.error()));
  // Only the single-participant text contains ?2; SQLite rejects binding a parameter that the
  // statement does not have.
  if (peserta_id) {
    if (auto status = stmt->bind(2, *peserta_id); !status)
      return fail(with_prefix("Query kehadiran gagal: ", status.error()));
  }
  // The positions follow the SELECT list of GATE_SUMMARY_SQL, not kAuditColumns. The peserta_id
  // read here hides the function's parameter of the same name.
  return read_rows(*stmt, kRowPrefix, [](const sqlite::Statement& row) -> Expected<AttendanceSummaryRow> {
    auto peserta_id = row.text(0);
    auto outcome = row.text(1);
    auto action = row.text(2);
    auto name = row.optional_text(3);
    auto denial_message = row.optional_text(4);
    auto simulated = row.int64(5);
    auto credential_ref = row.optional_text(6);
    auto last_timestamp = row.real(7);
    auto checkin_at = row.optional_real(8);
    auto checkout_at = row.optional_real(9);
    auto category = row.optional_text(10);
    auto origin = row.optional_text(11);
    auto in_count = row.int64(12);
    auto out_count = row.int64(13);
    if (const std::string* error =
            first_error({error_of(peserta_id), error_of(outcome), error_of(action), error_of(name),
                         error_of(denial_message), error_of(simulated), error_of(credential_ref),
                         error_of(last_timestamp), error_of(checkin_at), error_of(checkout_at), error_of(category),
                         error_of(origin), error_of(in_count), error_of(out_count)}))
      return fail(*error);
    AttendanceSummaryRow summary;
    summary.peserta_id = std::move(*peserta_id);
    summary.outcome = std::move(*outcome);
    summary.action = std::move(*action);
    summary.name = std::move(*name);
    summary.denial_message = std::move(*denial_message);
    summary.simulated = *simulated != 0;
    summary.credential_ref = std::move(*credential_ref);
    summary.last_timestamp = *last_timestamp;
    summary.checkin_at = *checkin_at;
    summary.checkout_at = *checkout_at;
    summary.category = std::move(*category);
    summary.origin = std::move(*origin);
    summary.check_in_count = *in_count;
    summary.check_out_count = *out_count;
    return summary;
  });
}

#undef GATE_SUMMARY_SQL

// Returns the number of audit rows deleted. The order matters: the scans are read while they still
// exist, since their keys lead to the events, and the states are rebuilt after both deletes. Each
// failure returns before the commit.
Expected<std::uint64_t> purge_simulated(AuditStore& store) {
  auto lock = store.lock();
  if (!lock) return fail(lock.error());
  auto& db = lock->get();
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(with_prefix(kTxOpenFailed, tx.error()));

  // The recorded simulated scans, with the participant and gate their
  // events belong to (so that they are found through the fold index).
  // "simulated <> 0" lets the simulated rows be found through their index.
  struct Recorded {
    std::string scan_id, peserta_id, gate_id;
  };
  constexpr std::string_view kQueryPrefix = "Query simulasi gagal: ";
  std::vector<Recorded> recorded;
  {
    // Rows with action 'none' or without a participant are left out of this list only; the audit
    // delete further down still removes them. The block ends the statement's life before the
    // deletes begin.
    auto stmt = db.prepare(
        "SELECT scan_id, peserta_id, gate_id FROM audit_log WHERE simulated <> 0 AND simulated = 1 "
        "AND action <> 'none' AND peserta_id IS NOT NULL");
    if (!stmt) return fail(with_prefix(kQueryPrefix, stmt.error()));
    auto read = read_rows(*stmt, kQueryPrefix, [](const sqlite::Statement& row) -> Expected<Recorded> {
      auto scan_id = row.text(0);
      auto peserta_id = row.text(1);
      auto gate_id = row.text(2);
      if (const std::string* error = first_error({error_of(scan_id), error_of(peserta_id), error_of(gate_id)}))
        return fail(*error);
      return Recorded{std::move(*scan_id), std::move(*peserta_id), std::move(*gate_id)};
    });
    if (!read) return fail(read.error());
    recorded = std::move(*read);
  }
  constexpr std::string_view kEventsPrefix = "Hapus event simulasi gagal: ";
  {
    // Prepared once and run for each scan. The parameter numbers follow the bind_all order below
    // (scan, participant, gate), not their order in the text.
    auto stmt = db.prepare("DELETE FROM attendance_events WHERE peserta_id = ?2 AND gate_id = ?3 AND scan_id = ?1");
    if (!stmt) return fail(with_prefix(kEventsPrefix, stmt.error()));
    for (const auto& scan : recorded) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset. On the
      // first pass the reset has nothing to undo.
      stmt->reset();
      auto status = stmt->bind_all(scan.scan_id, scan.peserta_id, scan.gate_id);
      if (status) status = stmt->run();
      if (!status) return fail(with_prefix(kEventsPrefix, status.error()));
    }
  }
  // Removes events that carry the simulated mark themselves, whether or not the loop above found a
  // matching audit row.
  if (auto status = db.exec("DELETE FROM attendance_events WHERE simulated = 1"); !status)
    return fail(with_prefix(kEventsPrefix, status.error()));
  if (auto status = db.exec("DELETE FROM audit_log WHERE simulated <> 0 AND simulated = 1"); !status)
    return fail(with_prefix("Hapus data simulasi gagal: ", status.error()));
  // Must be read directly after the audit delete, because SQLite reports only the latest change
  // and the rebuild may run statements of its own. Deleted events are not included: 3 audit rows
  // and 2 events give 3.
  const auto deleted = static_cast<std::uint64_t>(db.changes());
  // Runs inside the same transaction, so the deletes and the rebuilt states are committed
  // together.
  if (auto status = rebuild_participant_states(db); !status) return fail(status.error());
  if (auto status = tx->commit(); !status) return fail(with_prefix(kTxCommitFailed, status.error()));
  return deleted;
}

}  // namespace gate
