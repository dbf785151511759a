#pragma once
// The physical floor of the recording benchmarks: one decision row inserted
// into an unindexed table (the ledger's columns, no key, no unique
// constraint, no index) through a bare prepared statement, each insert its
// own commit, on a file with the ledger's settings (WAL, synchronous FULL,
// busy timeout 5000 ms). What a durable row costs on this disk and nothing
// more: what the ledger adds on top (its indexes, its keys) is what the
// benchmarks measure, so none of it sits in the floor.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "audit/audit_store.hpp"
#include "snapshot/decision_records.hpp"

namespace gate::bench {

[[noreturn]] inline void bare_insert_die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

struct BareInserter {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;

  explicit BareInserter(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
      bare_insert_die("bare open");
    sqlite3_busy_timeout(db, 5000);
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA synchronous = FULL");
    exec("CREATE TABLE IF NOT EXISTS floor_log (scan_id TEXT, credential_ref TEXT, credential_type TEXT, gate_id TEXT, "
         "timestamp REAL, source TEXT, outcome TEXT, action TEXT, revision TEXT, peserta_id TEXT, name TEXT, "
         "denial_code TEXT, denial_message TEXT, synced INTEGER, simulated INTEGER, device_id TEXT, category TEXT, "
         "origin TEXT)");
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO floor_log (scan_id, credential_ref, credential_type, gate_id, timestamp, "
                           "source, outcome, action, revision, peserta_id, name, denial_code, denial_message, synced, "
                           "simulated, device_id, category, origin) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'none', ?8, "
                           "?9, ?10, ?11, ?12, 0, ?13, ?14, ?15, ?16)",
                           -1, &stmt, nullptr) != SQLITE_OK)
      bare_insert_die(std::string("bare prepare: ") + sqlite3_errmsg(db));
  }
  ~BareInserter() {
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  }
  BareInserter(const BareInserter&) = delete;
  BareInserter& operator=(const BareInserter&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) bare_insert_die(std::string("bare exec: ") + err);
  }
  // Inserts enough rows for the write-ahead log to have grown to its full
  // size and begun again from its start once (an automatic checkpoint
  // every 1000 pages), as a ledger's log has long done: while the log still
  // grows, every commit's flush also writes the file's new size.
  void warm_up(const gate::ScanDecision& d, const std::string& ref, const std::string& revision) {
    for (int i = 0; i < 1200; ++i) insert(d, ref, revision);
  }

  void insert(const gate::ScanDecision& d, const std::string& ref, const std::string& revision) {
    auto text = [&](int i, const std::string& v) {
      sqlite3_bind_text(stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    };
    auto optional = [&](int i, const std::optional<std::string>& v) {
      if (v) {
        text(i, *v);
      } else {
        sqlite3_bind_null(stmt, i);
      }
    };
    text(1, d.scan_id);
    text(2, ref);
    text(3, std::string(gate::credential_type_word(d.credential_type)));
    text(4, d.gate_context ? d.gate_context->gate_id : std::string());
    sqlite3_bind_double(stmt, 5, gate::ledger_now());
    text(6, std::string(gate::decision_source_word(d.source)));
    text(7, std::string(gate::outcome_word(d.outcome)));
    text(8, revision);
    optional(9, d.preview ? std::optional(d.preview->peserta_id) : std::nullopt);
    optional(10, d.preview ? std::optional(d.preview->name) : std::nullopt);
    optional(11, d.denial ? std::optional(d.denial->code) : std::nullopt);
    optional(12, d.denial ? std::optional(d.denial->message) : std::nullopt);
    sqlite3_bind_int64(stmt, 13, 0);
    text(14, "dev-bench");
    optional(15, d.preview ? d.preview->category : std::nullopt);
    optional(16, d.preview ? d.preview->origin : std::nullopt);
    if (sqlite3_step(stmt) != SQLITE_DONE) bare_insert_die(std::string("bare step: ") + sqlite3_errmsg(db));
    sqlite3_reset(stmt);
  }
};

}  // namespace gate::bench
