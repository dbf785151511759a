#include "audit/audit_store.hpp"

#include <functional>
#include <string>

#include "audit/attendance_events.hpp"
#include "platform/clock.hpp"

namespace gate {

namespace {

constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS audit_log (
  audit_id INTEGER PRIMARY KEY AUTOINCREMENT,
  scan_id TEXT NOT NULL UNIQUE,
  credential_ref TEXT NOT NULL,
  credential_type TEXT NOT NULL,
  gate_id TEXT NOT NULL,
  timestamp REAL NOT NULL,
  source TEXT NOT NULL,
  outcome TEXT NOT NULL,
  action TEXT NOT NULL,
  revision TEXT,
  peserta_id TEXT,
  name TEXT,
  denial_code TEXT,
  denial_message TEXT,
  synced INTEGER NOT NULL DEFAULT 0,
  simulated INTEGER NOT NULL DEFAULT 0,
  device_id TEXT,
  category TEXT,
  origin TEXT
);
CREATE INDEX IF NOT EXISTS idx_audit_recent ON audit_log (timestamp DESC, audit_id DESC);
CREATE TABLE IF NOT EXISTS participant_state (
  peserta_id TEXT NOT NULL,
  gate_id TEXT NOT NULL,
  last_action TEXT,
  is_inside INTEGER NOT NULL DEFAULT 0,
  check_in_count INTEGER NOT NULL DEFAULT 0,
  check_out_count INTEGER NOT NULL DEFAULT 0,
  last_scan_id TEXT,
  last_revision TEXT,
  last_timestamp REAL,
  PRIMARY KEY (peserta_id, gate_id)
);
CREATE TABLE IF NOT EXISTS attendance_events (
  local_seq INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL UNIQUE,
  scan_id TEXT NOT NULL,
  peserta_id TEXT NOT NULL,
  gate_id TEXT NOT NULL,
  device_id TEXT,
  action TEXT NOT NULL,
  occurred_at REAL NOT NULL,
  revision TEXT,
  simulated INTEGER NOT NULL DEFAULT 0,
  presence_tracked INTEGER NOT NULL DEFAULT 1,
  revoked_at REAL,
  pending_push INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_events_fold ON attendance_events (peserta_id, gate_id, occurred_at, local_seq);
CREATE INDEX IF NOT EXISTS idx_events_pending ON attendance_events (pending_push, local_seq);
CREATE TABLE IF NOT EXISTS attendance_sync_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  cursor TEXT,
  last_success_at REAL
);
)SQL";

// Whether audit_log has the column; a failing test counts as "missing".
bool has_column(sqlite::Connection& db, std::string_view column) {
  auto stmt = db.prepare("SELECT 1 FROM pragma_table_info('audit_log') WHERE name = ?1");
  if (!stmt) return false;
  if (!stmt->bind(1, column)) return false;
  auto row = stmt->step();
  return row && *row;
}

struct ColumnMigration {
  const char* name;
  const char* sql;
};

constexpr ColumnMigration kColumnMigrations[] = {
    {"simulated", "ALTER TABLE audit_log ADD COLUMN simulated INTEGER NOT NULL DEFAULT 0"},
    {"device_id", "ALTER TABLE audit_log ADD COLUMN device_id TEXT"},
    {"category", "ALTER TABLE audit_log ADD COLUMN category TEXT"},
    {"origin", "ALTER TABLE audit_log ADD COLUMN origin TEXT"},
};

// Every index costs each scan a page write in the write-ahead log and, at
// the next checkpoint, a random write into the file; a scan's rows go
// through all of them. So the ledger keeps only the indexes a query needs,
// beside the unique keys (scan_id, event_id) and the three of the batch
// above:
// - idx_audit_peserta: one participant's history newest first, and, as it
//   also holds the gate, the action and the simulated flag, the attendance
//   summary and the export's recap per participant without reading the
//   table (a scan pays for it once more when its action is recorded);
// - idx_audit_simulated: the simulated rows only (no real scan writes it),
//   so that the heartbeat counts the real rows without reading the table;
// - idx_audit_exported: the exported rows only (a scan's row enters it when
//   an export marks it, never when the scan is written), so that the
//   unexported rows are counted as every row less the exported ones without
//   reading the table.
// Indexes of earlier versions that no query needs any more are dropped here,
// and a participant index of the older, narrower form is rebuilt: both only
// touch indexes, never a row. They come after the column migration, since
// they cover migrated columns.
constexpr const char* kIndexes = R"SQL(
DROP INDEX IF EXISTS idx_audit_gate;
DROP INDEX IF EXISTS idx_audit_telemetry;
DROP INDEX IF EXISTS idx_audit_unsynced;
DROP INDEX IF EXISTS idx_events_scan;
CREATE INDEX IF NOT EXISTS idx_audit_peserta ON audit_log (peserta_id, timestamp DESC, audit_id DESC, gate_id, action, simulated);
CREATE INDEX IF NOT EXISTS idx_audit_simulated ON audit_log (simulated) WHERE simulated <> 0;
CREATE INDEX IF NOT EXISTS idx_audit_exported ON audit_log (gate_id, synced) WHERE synced <> 0;
)SQL";

// Whether the participant index is there in the narrower form of earlier
// versions (without the simulated flag).
Expected<bool> participant_index_outdated(sqlite::Connection& db) {
  auto stmt = db.prepare(
      "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_audit_peserta') AND NOT EXISTS "
      "(SELECT 1 FROM pragma_index_info('idx_audit_peserta') WHERE name = 'simulated')");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  auto outdated = *row ? stmt->int64(0) : Expected<std::int64_t>(0);
  if (!outdated) return fail(outdated.error());
  return *outdated != 0;
}

// Brings the indexes to the set above, in one transaction.
Status migrate_indexes(sqlite::Connection& db) {
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  auto outdated = participant_index_outdated(db);
  if (!outdated) return fail(outdated.error());
  if (*outdated) {
    if (auto status = db.exec("DROP INDEX idx_audit_peserta"); !status) return status;
  }
  if (auto status = db.exec(kIndexes); !status) return status;
  return tx->commit();
}

// SQLite opens a file it may not write (write-protected, on a read-only
// mount) read-only without a word, and every later write would fail while
// the gates keep deciding. A write inside a transaction that is rolled back
// shows it at once, with SQLite's reason.
Status prove_writable(sqlite::Connection& db) {
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  if (auto status = db.exec("CREATE TABLE gate_write_probe (x INTEGER)"); !status) return status;
  tx->rollback();
  return {};
}

}  // namespace

double ledger_now() { return unix_now_seconds(); }

Expected<std::shared_ptr<AuditStore>> open_audit_db(const std::filesystem::path& path, std::string_view device_id) {
  auto db = sqlite::Connection::open(path);
  if (!db) return fail("SQLite tidak dapat dibuka: " + db.error());
  if (auto status = db->set_busy_timeout(5000); !status) return fail("SQLite tidak dapat dibuka: " + status.error());
  if (auto status = db->exec("PRAGMA journal_mode = WAL"); !status)
    return fail("SQLite WAL gagal diaktifkan: " + status.error());
  if (auto status = db->exec("PRAGMA synchronous = FULL"); !status)
    return fail("SQLite synchronous gagal diatur: " + status.error());
  if (auto status = prove_writable(*db); !status) return fail("SQLite tidak dapat dibuka: " + status.error());
  if (auto status = db->exec(kSchema); !status) return fail("Schema SQLite gagal dibuat: " + status.error());
  for (const auto& migration : kColumnMigrations) {
    if (has_column(*db, migration.name)) continue;
    if (auto status = db->exec(migration.sql); !status)
      return fail(std::string("Migrasi kolom ") + migration.name + " gagal: " + status.error());
  }
  if (auto status = migrate_indexes(*db); !status) return fail("Schema SQLite gagal dibuat: " + status.error());
  if (auto status = seed_attendance_events(*db); !status) return fail(status.error());
  std::optional<std::string> device;
  if (!device_id.empty()) device = std::string(device_id);
  auto store = std::make_shared<AuditStore>(std::move(device), std::move(*db));
  store->start_checkpointer(path);
  return store;
}

void AuditStore::start_checkpointer(const std::filesystem::path& path) {
  auto lock = connection_.lock();
  if (!lock) return;
  auto hold_writers = [this](const std::function<void()>& copy) {
    if (auto held = connection_.lock()) copy();
  };
  // Without its own thread the ledger still checkpoints, inside commits.
  if (auto started = WalCheckpointer::start(path, lock->get(), hold_writers)) checkpointer_ = std::move(*started);
}

}  // namespace gate
