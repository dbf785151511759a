// Opening the ledger: settings, schema, column migration, event seeding.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audit/attendance_events.hpp"
#include "audit/audit_store.hpp"
#include "audit/exchange.hpp"
#include "audit/queries.hpp"
#include "audit/sqlite.hpp"
#include "ledger_fixture.hpp"

namespace gate::test {
namespace {

// Writes a file the way an older station left it, through a plain connection.
void write_old_file(const std::filesystem::path& path, const char* sql) {
  // The connection closes when this function returns, so the ledger opened next does not share the
  // file with it. A failed ASSERT leaves only this function, and the calling test goes on.
  auto db = sqlite::Connection::open(path);
  ASSERT_TRUE(db.has_value()) << db.error();
  auto status = db->exec(sql);
  ASSERT_TRUE(status.has_value()) << status.error();
}

// Fifteen columns, numbered 0 to 14 by SQLite. The migration tests count on this: a column with
// number 15 or higher was added by the open.
constexpr const char* kOldAuditLog = R"SQL(
CREATE TABLE audit_log (
  audit_id INTEGER PRIMARY KEY AUTOINCREMENT,
  scan_id TEXT NOT NULL UNIQUE, credential_ref TEXT NOT NULL, credential_type TEXT NOT NULL,
  gate_id TEXT NOT NULL, timestamp REAL NOT NULL, source TEXT NOT NULL, outcome TEXT NOT NULL,
  action TEXT NOT NULL, revision TEXT, peserta_id TEXT, name TEXT, denial_code TEXT, denial_message TEXT,
  synced INTEGER NOT NULL DEFAULT 0);
)SQL";

// The indexes of the ledger beside the unique keys, by name.
const std::vector<std::string> kIndexes = {"idx_audit_exported", "idx_audit_peserta", "idx_audit_recent",
                                           "idx_audit_simulated", "idx_events_fold", "idx_events_pending"};

std::vector<std::string> index_names(AuditStore& store) {
  auto lock = store.lock();
  // The indexes SQLite makes by itself for UNIQUE and PRIMARY KEY have no SQL text, so the filter
  // leaves them out. Sorting by name lets the result be compared directly with kIndexes.
  auto stmt = lock->get().prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
  std::vector<std::string> names;
  while (stmt->step().value()) names.push_back(stmt->text(0).value());
  return names;
}

using LedgerOpenTest = LedgerTest;

TEST_F(LedgerOpenTest, NewFileHasSchemaSettingsAndIsStableOnReopen) {
  // SQLite keeps these two settings per connection and not in the file, so they are read through
  // the store's own connection. The timeout is in milliseconds.
  EXPECT_EQ(scalar("PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(scalar("PRAGMA synchronous"), 2);  // FULL
  {
    // The block gives the lock back before the loop below takes it again for each table.
    auto lock = store().lock();
    auto stmt = lock->get().prepare("PRAGMA journal_mode");
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->text(0).value(), "wal");
  }
  for (const char* name : {"audit_log", "participant_state", "attendance_events", "attendance_sync_state"}) {
    auto lock = store().lock();
    auto stmt = lock->get().prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
    ASSERT_TRUE(stmt->bind(1, name).has_value());
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->int64(0).value(), 1) << name;
  }
  EXPECT_EQ(index_names(store()), kIndexes);
  // The 15 columns of the old table plus the four that the migration adds.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('audit_log')"), 19);
  // SQLite raises this number with every change to the schema. An equal value after the reopen
  // shows that the second open created, altered and dropped nothing.
  const auto schema_before = scalar("PRAGMA schema_version");
  reopen();
  EXPECT_EQ(scalar("PRAGMA schema_version"), schema_before);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attendance_events"), 0);
}

TEST_F(LedgerOpenTest, SyncStateHoldsOneRowOnly) {
  exec("INSERT INTO attendance_sync_state (id, cursor) VALUES (1, 'c')");
  auto lock = store().lock();
  // Goes straight to the connection to get the error text. The table's CHECK allows no id but 1,
  // so a second row is refused by the database itself and not by the code that uses it.
  auto status = lock->get().exec("INSERT INTO attendance_sync_state (id, cursor) VALUES (2, 'd')");
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().find("CHECK constraint failed"), std::string::npos) << status.error();
}

TEST_F(LedgerOpenTest, EmptyDeviceIdStampsNull) {
  // An empty device id counts as having none. It is stored as NULL in both the decision row and
  // the event made from it, so queries need to test for one form only.
  reopen("");
  EXPECT_FALSE(store().device_id().has_value());
  decide({.scan_id = "s1"});
  ASSERT_TRUE(record_scan_action(store(), "s1", GateAction::CheckIn, true).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE device_id IS NULL"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attendance_events WHERE device_id IS NULL"), 1);
}

// Commits only add to the write-ahead log; once it passes its limit, the
// ledger's own thread copies it into the file, and the file alone then holds
// every row committed before (a copy of it without the log has them all).
TEST_F(LedgerOpenTest, TheCheckpointerCopiesTheLogIntoTheFile) {
  const WalCheckpointer* checkpointer = store().checkpointer();
  ASSERT_NE(checkpointer, nullptr);
  // Read before the first commit, so a copy that finishes while the loop is still running also
  // counts. Read after the loop, the number could already include that copy, and the wait would be
  // for another one that might not come.
  const auto before = checkpointer->completed();
  // Over 80 pages a commit (a row of 3 KB a page), so 14 commits pass the
  // limit.
  for (int commit = 0; commit < 14; ++commit) {
    // The recursive query counts from 1 to 80 and inserts one row for each number. 1500 random
    // bytes become 3000 hex digits, so two such rows do not fit in one 4096-byte page. The random
    // scan_id keeps the UNIQUE rule satisfied over the 14 commits.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 80) "
         "INSERT INTO audit_log (scan_id, credential_ref, credential_type, gate_id, timestamp, source, outcome, "
         "action, name) SELECT hex(randomblob(16)), 'c', 'rfid', 'G1', i, 'offline', 'permit', 'none', "
         "hex(randomblob(1500)) FROM n");
  }
  checkpointer->wait_until_more_than(before);
  const std::filesystem::path copy = db_path().parent_path() / "copy.db";
  // Copies the main file without the log beside it. What the copy shows when opened was therefore
  // really moved into the file.
  std::filesystem::copy_file(db_path(), copy);
  auto alone = sqlite::Connection::open(copy);
  ASSERT_TRUE(alone.has_value()) << alone.error();
  auto count = alone->prepare("SELECT COUNT(*) FROM audit_log");
  ASSERT_TRUE(count.has_value()) << count.error();
  ASSERT_TRUE(count->step().value());
  // One commit's rows are the least to expect. 1120 rows were written, but how many of them the
  // copy includes depends on when the thread ran.
  EXPECT_GE(count->int64(0).value(), 80);
  // The next commit starts the log from its beginning again: it holds only
  // what was committed after the copy (the last commits of the loop may
  // land after it), never the 14 commits' 1,100 pages and more.
  exec("INSERT INTO audit_log (scan_id, credential_ref, credential_type, gate_id, timestamp, source, outcome, "
       "action) VALUES ('after', 'c', 'rfid', 'G1', 1, 'offline', 'permit', 'none')");
  auto lock = store().lock();
  auto log = lock->get().prepare("PRAGMA wal_checkpoint(PASSIVE)");
  ASSERT_TRUE(log->step().value());
  EXPECT_LT(log->int64(1).value(), kCheckpointPages);
}

TEST(LedgerOpenFailure, UnopenablePathCarriesPrefix) {
  TempDir dir;
  // SQLite creates a missing file but not a missing folder, so the open itself fails.
  auto opened = open_audit_db(dir / "missing-folder/access-gate.db", "dev");
  ASSERT_FALSE(opened.has_value());
  // Searching backwards from position 0 can match at the start only, which makes this a test for
  // the prefix. The text after it is left open.
  EXPECT_EQ(opened.error().rfind("SQLite tidak dapat dibuka: ", 0), 0u) << opened.error();
}

TEST(LedgerOpenFailure, NotADatabaseFailsAtFirstPragma) {
  TempDir dir;
  // SQLite does not read the header while opening, so the fault appears at the first statement,
  // and the message has the WAL prefix instead of the one for a failed open. The content matters:
  // an empty file would pass as a new database.
  write_text(dir / "access-gate.db", std::string(4096, 'x'));
  auto opened = open_audit_db(dir / "access-gate.db", "dev");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "SQLite WAL gagal diaktifkan: file is not a database");
}

// Root writes any file whatever its mode, so a write-protected ledger only
// shows as such to an ordinary user: the child process that opens it drops
// to "nobody" first when the tests run as root.
void become_unprivileged_user() {
  // Whoever is not root is already bound by the file's mode and has no right to change user
  // anyway.
  if (::geteuid() != 0) return;
  const passwd* nobody = ::getpwnam("nobody");
  // The order counts: extra groups first, then the group, then the user, because a process that
  // has given up root may no longer change its groups. Setting the real, effective and saved ids
  // together leaves no way back to root.
  if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
      ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) {
    std::fprintf(stderr, "cannot become nobody\n");
    // Ends the child at once, without running the exit handlers it inherited from the test
    // program. Code 3 is not the 0 the test waits for, so a failed change of user fails the test.
    std::_Exit(3);
  }
}

// A write-protected ledger must not open: the station would decide without
// being able to record. A writable one opens for the same user.
TEST(LedgerOpenFailure, WriteProtectedFileFailsTheOpen) {
  TempDir dir;
  const auto folder = dir / "data";
  std::filesystem::create_directories(folder);
  // Everyone may pass and create the journal files: only the file's own
  // mode protects it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const auto path = folder / "access-gate.db";
  // Creates the file and its schema while it is still writable. The store is closed again at the
  // end of this statement, so the cases below differ in the file's mode alone.
  ASSERT_TRUE(open_audit_db(path, "dev").has_value());
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The child opens the file as nobody, and mode 0644 lets only the owner write. If root still
    // owned the file, the writable case would fail as well.
    ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  struct Case {
    mode_t mode;
    std::string expected;  // empty: the open succeeds
  };
  const Case cases[] = {
      {0644, ""},
      {0444, "SQLite tidak dapat dibuka: attempt to write a readonly database"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    // The block runs in a child process, so the dropped rights do not reach the rest of the tests.
    // The child prints the message it got and turns the comparison into its exit code. The empty
    // pattern accepts any output.
    EXPECT_EXIT(
        {
          become_unprivileged_user();
          auto opened = open_audit_db(path, "dev");
          const std::string got = opened ? std::string() : opened.error();
          std::fprintf(stderr, "open: [%s]\n", got.c_str());
          std::_Exit(got == c.expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "mode " << std::oct << c.mode;
  }
}

TEST(LedgerMigration, OldAuditLogGainsColumnsInOrder) {
  TempDir dir;
  write_old_file(dir / "access-gate.db", kOldAuditLog);
  // A row from before the migration, to show what the added columns hold for it.
  write_old_file(dir / "access-gate.db",
                 "INSERT INTO audit_log (scan_id, credential_ref, credential_type, gate_id, timestamp, source, "
                 "outcome, action) VALUES ('old', 'sha256:x', 'rfid', 'G1', 1.0, 'offline', 'deny', 'none')");
  auto opened = open_audit_db(dir / "access-gate.db", "dev");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto lock = (*opened)->lock();
  // Sorting by column number checks the order of the added columns too, not just their presence.
  auto stmt = lock->get().prepare("SELECT name FROM pragma_table_info('audit_log') WHERE cid >= 15 ORDER BY cid");
  std::vector<std::string> added;
  while (stmt->step().value()) added.push_back(stmt->text(0).value());
  EXPECT_EQ(added, (std::vector<std::string>{"simulated", "device_id", "category", "origin"}));
  auto row = lock->get().prepare("SELECT simulated, device_id, category, origin FROM audit_log");
  ASSERT_TRUE(row->step().value());
  // The old row counts as a real scan, since simulated is 0. The other three columns stay NULL:
  // the device id given to this open is not written into rows that were there before.
  EXPECT_EQ(row->int64(0).value(), 0);
  EXPECT_TRUE(row->is_null(1) && row->is_null(2) && row->is_null(3));
}

TEST(LedgerMigration, FailingColumnAddNamesTheColumn) {
  TempDir dir;
  write_old_file(dir / "access-gate.db", kOldAuditLog);
  // A column that differs only in letter case is not found by the presence
  // test, and adding the column then fails.
  write_old_file(dir / "access-gate.db",
                 "ALTER TABLE audit_log ADD COLUMN simulated INTEGER NOT NULL DEFAULT 0;"
                 "ALTER TABLE audit_log ADD COLUMN DEVICE_ID TEXT;");
  // simulated is already there under its exact name, so that step is passed over and the failure
  // falls on device_id. SQLite ignores letter case in column names and sees DEVICE_ID as a
  // duplicate.
  auto opened = open_audit_db(dir / "access-gate.db", "dev");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().rfind("Migrasi kolom device_id gagal: ", 0), 0u) << opened.error();
}

// A ledger written by an earlier version, with the indexes it kept then
// (among them a narrower participant index), rows and recorded scans.
constexpr const char* kEarlierIndexedLedger = R"SQL(
CREATE TABLE audit_log (
  audit_id INTEGER PRIMARY KEY AUTOINCREMENT, scan_id TEXT NOT NULL UNIQUE, credential_ref TEXT NOT NULL,
  credential_type TEXT NOT NULL, gate_id TEXT NOT NULL, timestamp REAL NOT NULL, source TEXT NOT NULL,
  outcome TEXT NOT NULL, action TEXT NOT NULL, revision TEXT, peserta_id TEXT, name TEXT, denial_code TEXT,
  denial_message TEXT, synced INTEGER NOT NULL DEFAULT 0, simulated INTEGER NOT NULL DEFAULT 0, device_id TEXT,
  category TEXT, origin TEXT);
CREATE INDEX idx_audit_recent ON audit_log (timestamp DESC, audit_id DESC);
CREATE INDEX idx_audit_peserta ON audit_log (peserta_id, timestamp DESC, audit_id DESC);
CREATE TABLE participant_state (peserta_id TEXT NOT NULL, gate_id TEXT NOT NULL, last_action TEXT,
  is_inside INTEGER NOT NULL DEFAULT 0, check_in_count INTEGER NOT NULL DEFAULT 0,
  check_out_count INTEGER NOT NULL DEFAULT 0, last_scan_id TEXT, last_revision TEXT, last_timestamp REAL,
  PRIMARY KEY (peserta_id, gate_id));
CREATE TABLE attendance_events (local_seq INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL UNIQUE,
  scan_id TEXT NOT NULL, peserta_id TEXT NOT NULL, gate_id TEXT NOT NULL, device_id TEXT, action TEXT NOT NULL,
  occurred_at REAL NOT NULL, revision TEXT, simulated INTEGER NOT NULL DEFAULT 0,
  presence_tracked INTEGER NOT NULL DEFAULT 1, revoked_at REAL, pending_push INTEGER NOT NULL DEFAULT 1);
CREATE INDEX idx_events_fold ON attendance_events (peserta_id, gate_id, occurred_at, local_seq);
CREATE INDEX idx_events_scan ON attendance_events (scan_id);
CREATE INDEX idx_events_pending ON attendance_events (pending_push, local_seq);
CREATE TABLE attendance_sync_state (id INTEGER PRIMARY KEY CHECK (id = 1), cursor TEXT, last_success_at REAL);
CREATE INDEX idx_audit_gate ON audit_log (gate_id, peserta_id, timestamp DESC, audit_id DESC, action);
CREATE INDEX idx_audit_telemetry ON audit_log (simulated, timestamp, action, outcome);
CREATE INDEX idx_audit_unsynced ON audit_log (synced) WHERE synced = 0;
INSERT INTO audit_log (scan_id, credential_ref, credential_type, gate_id, timestamp, source, outcome, action,
  peserta_id, synced, simulated) VALUES
  ('a1', 'c', 'rfid', 'G1', 10.0, 'offline', 'permit', 'check_in', 'P1', 1, 0),
  ('a2', 'c', 'rfid', 'G1', 20.0, 'offline', 'permit', 'none', 'P1', 0, 0),
  ('b1', 'c', 'rfid', 'G1', 15.0, 'offline', 'permit', 'check_in', 'P2', 0, 1);
INSERT INTO attendance_events (event_id, scan_id, peserta_id, gate_id, action, occurred_at, simulated,
  pending_push) VALUES ('e1', 'a1', 'P1', 'G1', 'check_in', 10.0, 0, 0), ('e2', 'b1', 'P2', 'G1', 'check_in', 15.0, 1, 0);
INSERT INTO participant_state VALUES ('P1', 'G1', 'check_in', 1, 1, 0, 'a1', NULL, 10.0),
  ('P2', 'G1', 'check_in', 1, 1, 0, 'b1', NULL, 15.0);
)SQL";

// The indexes no query needs any more are dropped and the participant index
// is rebuilt in its current form; every row stays, and the ledger goes on
// recording, undoing and summing up on the migrated file.
TEST(LedgerMigration, IndexesOfAnEarlierVersionGiveWayWithoutLosingARow) {
  TempDir dir;
  write_old_file(dir / "access-gate.db", kEarlierIndexedLedger);
  auto opened = open_audit_db(dir / "access-gate.db", "dev");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  AuditStore& store = **opened;
  // Four old indexes must be gone: idx_audit_gate, idx_audit_telemetry, idx_audit_unsynced and
  // idx_events_scan. Two must be new: idx_audit_exported and idx_audit_simulated.
  EXPECT_EQ(index_names(store), kIndexes);
  {
    auto lock = store.lock();
    // The participant index has the same name before and after, so the list of names cannot tell
    // the two apart. Its columns can: the old one has three, the current one six.
    auto columns = lock->get().prepare("SELECT name FROM pragma_index_info('idx_audit_peserta') ORDER BY seqno");
    std::vector<std::string> names;
    while (columns->step().value()) names.push_back(columns->text(0).value());
    EXPECT_EQ(names, (std::vector<std::string>{"peserta_id", "timestamp", "audit_id", "gate_id", "action", "simulated"}));
    auto rows = lock->get().prepare(
        "SELECT (SELECT COUNT(*) FROM audit_log), (SELECT COUNT(*) FROM attendance_events), "
        "(SELECT COUNT(*) FROM participant_state), (SELECT group_concat(scan_id || action || synced) FROM audit_log)");
    ASSERT_TRUE(rows->step().value());
    EXPECT_EQ(rows->int64(0).value(), 3);
    EXPECT_EQ(rows->int64(1).value(), 2);
    EXPECT_EQ(rows->int64(2).value(), 2);
    // Each entry joins scan_id, action and synced, so a1check_in1 is scan a1 with action check_in
    // and synced 1. This shows that the values survived as well as the number of rows.
    EXPECT_EQ(rows->text(3).value(), "a1check_in1,a2none0,b1check_in0");
  }
  // Undoes P1's only check-in before a2 is recorded as one. The count of 1 below is therefore a2
  // alone, and 2 would mean that a1 still counted.
  ASSERT_TRUE(revert_scan_action(store, "a1").has_value());
  auto recorded = record_scan_action(store, "a2", GateAction::CheckIn, true);
  ASSERT_TRUE(recorded.has_value()) << recorded.error();
  EXPECT_EQ(recorded->prior_activity, (PriorActivity{1, 0, GateAction::CheckIn, true}));
  auto summary = attendance_summary(store, "G1", "P1");
  ASSERT_TRUE(summary.has_value()) << summary.error();
  ASSERT_EQ(summary->size(), 1u);
  EXPECT_EQ((*summary)[0].check_in_count, 1);
  // The time of a2. The undone a1 would have given 10.0.
  EXPECT_EQ((*summary)[0].checkin_at, std::optional<double>(20.0));
  EXPECT_EQ(telemetry_counts(store, 0).value().total, 2);
  auto counts = audit_counts(store);
  EXPECT_EQ(counts.value().unsynced, 2);
}

// Seeding of older files: every recorded scan becomes one event, presence
// tracking follows the old cache, and the cache is rebuilt from the events.
TEST(LedgerSeeding, RecordedScansBecomeEventsAndPresenceIsRefolded) {
  TempDir dir;
  write_old_file(dir / "access-gate.db", kOldAuditLog);
  write_old_file(dir / "access-gate.db", R"SQL(
    ALTER TABLE audit_log ADD COLUMN simulated INTEGER NOT NULL DEFAULT 0;
    ALTER TABLE audit_log ADD COLUMN device_id TEXT;
    CREATE TABLE participant_state (peserta_id TEXT NOT NULL, gate_id TEXT NOT NULL, last_action TEXT,
      is_inside INTEGER NOT NULL DEFAULT 0, check_in_count INTEGER NOT NULL DEFAULT 0,
      check_out_count INTEGER NOT NULL DEFAULT 0, last_scan_id TEXT, last_revision TEXT, last_timestamp REAL,
      PRIMARY KEY (peserta_id, gate_id));
    INSERT INTO participant_state VALUES ('P1', 'A', 'check_out', 0, 1, 1, 'a2', 'r', 20.0);
    INSERT INTO participant_state VALUES ('P2', 'B', 'check_in', 0, 1, 0, 'b1', 'r', 15.0);
    INSERT INTO participant_state VALUES ('P9', 'C', 'check_in', 1, 5, 0, 'zz', 'r', 1.0);
    INSERT INTO audit_log (scan_id, credential_ref, credential_type, gate_id, timestamp, source, outcome, action,
      revision, peserta_id, simulated, device_id) VALUES
      ('a2', 'c', 'rfid', 'A', 20.0, 'offline', 'permit', 'check_out', 'r', 'P1', 0, 'old-dev'),
      ('a1', 'c', 'rfid', 'A', 10.0, 'offline', 'permit', 'check_in', 'r', 'P1', 0, NULL),
      ('b1', 'c', 'rfid', 'B', 15.0, 'offline', 'permit', 'check_in', 'r', 'P2', 1, NULL),
      ('n1', 'c', 'rfid', 'B', 16.0, 'offline', 'deny', 'none', 'r', 'P2', 0, NULL),
      ('x1', 'c', 'rfid', 'B', 17.0, 'offline', 'permit', 'check_in', 'r', NULL, 0, NULL);
  )SQL");
  // This file has no event table yet, which is what makes the open build events from the recorded
  // scans.
  auto opened = open_audit_db(dir / "access-gate.db", "dev");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // Held to the end of the test. read_participant_state takes the connection and not the store, so
  // it can be called meanwhile.
  auto lock = (*opened)->lock();
  auto& db = lock->get();
  auto events = db.prepare(
      "SELECT scan_id, device_id, presence_tracked, pending_push, occurred_at FROM attendance_events "
      "ORDER BY local_seq");
  struct Row {
    std::string scan;
    std::optional<std::string> device;
    std::int64_t tracked, pending;
    double at;
  };
  std::vector<Row> rows;
  while (events->step().value())
    rows.push_back({events->text(0).value(), events->optional_text(1).value(), events->int64(2).value(),
                    events->int64(3).value(), events->real(4).value()});
  // Five scans give three events: n1 has the action none, and x1 has no participant.
  ASSERT_EQ(rows.size(), 3u);
  // Events follow the time of the scan and not the order of the rows: a2 was inserted first but
  // comes last, after 10.0 and 15.0.
  EXPECT_EQ(rows[0].scan, "a1");
  EXPECT_EQ(rows[1].scan, "b1");
  EXPECT_EQ(rows[2].scan, "a2");
  // The device stored with the scan is kept. It is not replaced by the id of the device that opens
  // the file now.
  EXPECT_EQ(rows[2].device, std::optional<std::string>("old-dev"));
  EXPECT_EQ(rows[0].tracked, 1);
  // The old cache has P2 checked in last but not inside, which is how a check-in without presence
  // tracking looks. P1's entry does not contradict itself, so its scans count as tracked.
  EXPECT_EQ(rows[1].tracked, 0);
  EXPECT_EQ(rows[1].pending, 0);  // simulated
  EXPECT_EQ(rows[0].pending, 1);
  EXPECT_EQ(rows[2].at, 20.0);

  auto p1 = read_participant_state(db, "P1", "A").value();
  // Check-in at 10.0, then check-out at 20.0: one of each, and not inside.
  EXPECT_EQ(p1, (PriorActivity{1, 1, GateAction::CheckOut, false}));
  auto p2 = read_participant_state(db, "P2", "B").value();
  // The check-in counts, but being untracked it does not put P2 inside.
  EXPECT_EQ(p2, (PriorActivity{1, 0, GateAction::CheckIn, false}));
  // A cache row without events is gone.
  EXPECT_EQ(read_participant_state(db, "P9", "C").value(), PriorActivity{});
}

// A seeding that fails part-way leaves no event behind, so the next open
// seeds again from the start.
TEST(LedgerSeeding, FailedSeedingRollsBackAndIsRetried) {
  TempDir dir;
  const auto path = dir / "access-gate.db";
  write_old_file(path, kOldAuditLog);
  write_old_file(path, R"SQL(
    INSERT INTO audit_log (scan_id, credential_ref, credential_type, gate_id, timestamp, source, outcome, action,
      peserta_id) VALUES
      ('s1', 'c', 'rfid', 'A', 1.0, 'offline', 'permit', 'check_in', 'P1'),
      ('s2', 'c', 'rfid', 'A', 2.0, 'offline', 'permit', 'check_in', 'P2'),
      ('s3', 'c', 'rfid', 'A', 3.0, 'offline', 'permit', 'check_in', 'P3');
  )SQL");
  {
    // The first open creates the tables; break the second insert with a trigger.
    auto first = open_audit_db(path, "dev");
    ASSERT_TRUE(first.has_value()) << first.error();
  }
  // The open above has already seeded the three scans, and a ledger with events is not seeded
  // again. Emptying both tables makes the next open start over. The trigger stops s2 only, so s1
  // goes in before the failure.
  write_old_file(path, "DELETE FROM attendance_events; DELETE FROM participant_state;"
                       "CREATE TRIGGER boom BEFORE INSERT ON attendance_events WHEN NEW.scan_id = 's2' "
                       "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  auto failed = open_audit_db(path, "dev");
  ASSERT_FALSE(failed.has_value());
  // The text raised by the trigger comes through unchanged behind the ledger's own prefix.
  EXPECT_EQ(failed.error(), "Event kehadiran gagal disimpan: disk full");
  write_old_file(path, "DROP TRIGGER boom;");
  {
    // Counted through a plain connection, because opening the ledger would seed again and hide the
    // result. The 0 shows that the insert of s1 was undone too.
    auto plain = sqlite::Connection::open(path);
    auto count = plain->prepare("SELECT COUNT(*) FROM attendance_events");
    ASSERT_TRUE(count->step().value());
    EXPECT_EQ(count->int64(0).value(), 0);
  }
  auto reopened = open_audit_db(path, "dev");
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  auto lock = (*reopened)->lock();
  auto count = lock->get().prepare("SELECT COUNT(*) FROM attendance_events");
  ASSERT_TRUE(count->step().value());
  EXPECT_EQ(count->int64(0).value(), 3);
  // The emptied cache had no entry for P3 to show that presence was tracked. The check-in is
  // counted, but P3 is not inside.
  EXPECT_EQ(read_participant_state(lock->get(), "P3", "A").value(), (PriorActivity{1, 0, GateAction::CheckIn, false}));
}

TEST_F(LedgerOpenTest, LedgerWithEventsIsNotSeededAgain) {
  decide({.scan_id = "s1"});
  ASSERT_TRUE(record_scan_action(store(), "s1", GateAction::CheckIn, true).has_value());
  // A recorded scan without an event must not be turned into one later.
  decide({.scan_id = "s2", .peserta_id = "P2"});
  // Changes the row behind the ledger's back. The scan looks recorded, yet no event was made for
  // it, as record_scan_action would have done.
  exec("UPDATE audit_log SET action = 'check_in' WHERE scan_id = 's2'");
  reopen();
  // The event of s1 is enough for the open to leave out seeding. A count of 2 would mean that s2
  // was turned into an event.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attendance_events"), 1);
}

TEST_F(LedgerOpenTest, PoisonedLockRefusesEveryOperation) {
  // Decided while the lock is still good, so the refusal of its action below comes from the lock
  // and not from a missing scan.
  decide({.scan_id = "s1"});
  {
    // The poison mark outlasts this block: the lock itself is given back here, but whoever takes
    // it next finds it marked.
    auto lock = store().lock();
    lock->poison();
  }
  // Two writes and a plain read give the same error, so reading is refused as well. The error
  // comes back as a value, and the caller can go on.
  EXPECT_EQ(record_evaluation(store(), make_decision({.scan_id = "s2"}), "c", std::nullopt).error(),
            "poisoned lock: another task failed inside");
  EXPECT_EQ(record_scan_action(store(), "s1", GateAction::CheckIn, true).error(),
            "poisoned lock: another task failed inside");
  EXPECT_EQ(prior_activity_for(store(), "P1", "G1").error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace gate::test
