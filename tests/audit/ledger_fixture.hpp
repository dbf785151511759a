/*
 * Turns a short description of a scan into a stored ledger row, so that a test can set up its
 * ledger with one line per scan. SetUp opens a database file in a temporary folder, and decide
 * fills a ScanDecision from the description and stores it through record_evaluation. The SQL
 * helpers take the lock of that same store, so they see and change the very rows under test.
 */
#pragma once
// A ledger in a fresh temporary folder, with helpers that write decision rows
// the way the decision does.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "audit/audit_store.hpp"
#include "audit/recording.hpp"
#include "support/common/temp_dir.hpp"

namespace gate::test {

// Callers name fields in braces, and C++ requires these names in declaration order, so moving a
// field breaks them.
struct DecisionSpec {
  std::string scan_id;
  std::optional<std::string> peserta_id = "P1";
  std::string gate_id = "G1";
  Outcome outcome = Outcome::Permit;
  bool simulated = false;
  std::optional<std::string> category;
  std::optional<std::string> origin;
  std::optional<std::string> name = "Nama";
};

inline ScanDecision make_decision(const DecisionSpec& spec) {
  ScanDecision decision;
  decision.scan_id = spec.scan_id;
  decision.outcome = spec.outcome;
  decision.source = DecisionSource::Offline;
  decision.gate_context = GateContext{spec.gate_id, "Gate", std::nullopt, std::nullopt, false};
  decision.credential_type = CredentialType::Rfid;
  // Without a participant there is no preview, so name, category and origin in the spec are
  // dropped as well.
  if (spec.peserta_id) {
    ParticipantPreview preview;
    preview.peserta_id = *spec.peserta_id;
    preview.name = spec.name.value_or("");
    preview.category = spec.category;
    preview.origin = spec.origin;
    decision.preview = preview;
  }
  // Unavailable gets this denial too, not just Deny.
  if (spec.outcome != Outcome::Permit) decision.denial = Denial{"E-NOT-AUTHORIZED", "Ditolak."};
  decision.simulated = spec.simulated;
  return decision;
}

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  std::filesystem::path db_path() const { return dir_ / "access-gate.db"; }

  void reopen(const std::string& device_id = "dev-A") {
    // Drops the fixture's hold on the old store before the same file is opened again.
    store_.reset();
    auto opened = open_audit_db(db_path(), device_id);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    store_ = *opened;
  }

  AuditStore& store() { return *store_; }

  void decide(const DecisionSpec& spec) {
    auto status = record_evaluation(*store_, make_decision(spec), "sha256:0123456789ab", std::string("rev-1"));
    ASSERT_TRUE(status.has_value()) << status.error();
  }

  // Runs constant SQL on the ledger's own connection (fixtures only).
  void exec(const char* sql) {
    auto lock = store_->lock();
    ASSERT_TRUE(lock.has_value());
    auto status = lock->get().exec(sql);
    ASSERT_TRUE(status.has_value()) << status.error();
  }

  // A single integer answered by a constant query.
  std::int64_t scalar(const char* sql) {
    auto lock = store_->lock();
    EXPECT_TRUE(lock.has_value());
    auto stmt = lock->get().prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error());
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row);
    // NULL is answered as -1.
    return stmt->is_null(0) ? -1 : *stmt->int64(0);
  }

  // Declared before the store, so it is destroyed after it.
  TempDir dir_;
  std::shared_ptr<AuditStore> store_;
};

}  // namespace gate::test
