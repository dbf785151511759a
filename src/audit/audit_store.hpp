#pragma once
// The attendance ledger handle: the device id stamped on every new decision
// row and event, and the one SQLite connection to access-gate.db behind the
// ledger lock.
//
// Every ledger operation takes the lock for its whole run; an operation that
// writes more than one statement runs in one "BEGIN DEFERRED" transaction
// that is rolled back on any failure. A poisoned lock fails every operation
// with "poisoned lock: another task failed inside".
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audit/sqlite.hpp"
#include "audit/unstored_evaluations.hpp"
#include "audit/wal_checkpointer.hpp"
#include "platform/expected.hpp"
#include "platform/poison_mutex.hpp"

namespace gate {

// Failure prefixes shared by the multi-statement ledger operations.
inline constexpr std::string_view kTxOpenFailed = "Transaksi audit gagal dibuka: ";
inline constexpr std::string_view kTxCommitFailed = "Transaksi audit gagal disimpan: ";

class AuditStore {
 public:
  using Lock = PoisonMutex<sqlite::Connection>::Guard;

  AuditStore(std::optional<std::string> device_id, sqlite::Connection connection)
      : device_id_(std::move(device_id)), connection_(std::move(connection)) {}
  AuditStore(const AuditStore&) = delete;
  AuditStore& operator=(const AuditStore&) = delete;

  // The device id fixed at open; absent when it was opened with an empty one.
  const std::optional<std::string>& device_id() const { return device_id_; }

  // Takes the ledger lock (blocking); the guard gives the connection.
  Expected<Lock> lock() { return connection_.lock(); }
  bool poisoned() const { return connection_.poisoned(); }

  // Answered decisions whose row is not stored yet (no ledger lock needed).
  UnstoredEvaluations& unstored() { return unstored_; }

  // Hands the checkpoints of the write-ahead log of the ledger at `path` to
  // a thread of their own (wal_checkpointer.hpp); once, before the handle
  // is shared. When that fails, SQLite's automatic checkpoint goes on.
  void start_checkpointer(const std::filesystem::path& path);
  // That thread; null when it did not start.
  const WalCheckpointer* checkpointer() const { return checkpointer_.get(); }

 private:
  std::optional<std::string> device_id_;
  PoisonMutex<sqlite::Connection> connection_;
  UnstoredEvaluations unstored_;
  // After the connection: its thread ends before the connection closes.
  std::unique_ptr<WalCheckpointer> checkpointer_;
};

// Opens (creating when missing) the ledger file: busy timeout 5000 ms,
// journal_mode WAL, synchronous FULL, a rolled-back write that proves the
// file writable (a write-protected file fails the open with "SQLite tidak
// dapat dibuka: attempt to write a readonly database"), the schema batch, the column migration
// of older files, the index set (in one transaction: the indexes over
// migrated columns; indexes of earlier versions that no query needs any more
// dropped, an older participant index rebuilt) and the seeding of attendance
// events from the scan log of files written before events existed (in one
// transaction with the presence rebuild), and the thread that checkpoints
// the write-ahead log (wal_checkpointer.hpp). An empty device id gives a
// handle without device id.
// Failure texts: "SQLite tidak dapat dibuka: ", "SQLite WAL gagal diaktifkan: ",
// "SQLite synchronous gagal diatur: ", "Schema SQLite gagal dibuat: ",
// "Migrasi kolom <name> gagal: " and the seeding's texts, each followed by
// SQLite's error text.
Expected<std::shared_ptr<AuditStore>> open_audit_db(const std::filesystem::path& path, std::string_view device_id);

// The current time as Unix seconds with a fraction (0 before 1970).
double ledger_now();

}  // namespace gate
