#pragma once
// A station for the decision tests: an AppState whose access-sync directory
// holds the snapshot's working tree (access-sync/repository), whose ledger is
// a real SQLite file, and whose slot holds the snapshot validated from that
// working tree.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/app_state.hpp"
#include "audit/audit_store.hpp"
#include "audit/sqlite.hpp"
#include "diagnostics/log.hpp"
#include "snapshot/snapshot.hpp"
#include "support/common/diagnostics_capture.hpp"
#include "support/common/temp_dir.hpp"
#include "support/git/snapshot_builder.hpp"
#include "state/sync_state.hpp"
#include "state/telemetry_state.hpp"

namespace gate::test {

// Gates: G1 "Gerbang Utama" (configured; QR off unless the test turns it
// on), G2 "Aula", G3 without a name. Participants:
//   P1  rfid RFID-1, qr QR-1, entityId E1, photo photos/P1.jpg
//   P2  rfid RFID-2, photo photos/P2.PNG
//   P3  rfid RFID-3 (ACLs of G2 and G3 only), photo declared but missing
//   P4  rfid OWN-4 and OWN-5 (OWN-4 in no ACL; OWN-5 in G2's)
//   P10 no credential (member of G1)
//   a1, B1 no credential (members of G1)
//   P6  qr QR-6 only (G1 ACL, qr)
// G1's ACL: RFID-1, QR-1 → P1; RFID-2 → P2; QR-6 → P6; members P1, P10, a1, B1
// (P2 and P6 are bound through the ACL only).
// G2's ACL: RFID-3 → P3, ANON-9 without participant, OWN-5 → P4.
// G3's ACL: RFID-3 → P3.
inline SnapshotSpec decision_snapshot(bool qr_supported = false) {
  SnapshotSpec spec;
  spec.revision = "rev-0001";
  spec.gates = {GateSpec{"G1", "GU", "Gerbang Utama", "entrance", "checkin_checkout", true, qr_supported, true, true},
                GateSpec{"G2", "AU", "Aula", "hall", "checkin_only", true, false},
                GateSpec{"G3", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, false}};
  spec.participants = {
      ParticipantSpec{"P1", "Ani Lestari", "wilayah", "Ketua", "Bandung", "E1", "Hotel A", "photos/P1.jpg",
                      {"RFID-1"}, {"QR-1"}},
      ParticipantSpec{"P2", "Budi Santoso", "wilayah", std::nullopt, "Jakarta", std::nullopt, std::nullopt,
                      "photos/P2.PNG", {"RFID-2"}, {}},
      ParticipantSpec{"P3", "Citra Dewi", std::nullopt, std::nullopt, "Surabaya", std::nullopt, std::nullopt,
                      "photos/P3.jpg", {"RFID-3"}, {}},
      ParticipantSpec{"P4", "Dedi Kurnia", "panitia", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, {"OWN-4", "OWN-5"}, {}},
      ParticipantSpec{"P10", "Eka Putri", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, {}, {}},
      ParticipantSpec{"a1", "Fajar", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, {}, {}},
      ParticipantSpec{"B1", "Gita", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, {}, {}},
      ParticipantSpec{"P6", "Hana", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, {}, {"QR-6"}},
  };
  spec.missing_photos = {"photos/P3.jpg"};
  spec.acls["G1"] = AclSpec{{{"RFID-1", "P1", "rfid"}, {"QR-1", "P1", "qr"}, {"RFID-2", "P2", "rfid"},
                             {"QR-6", "P6", "qr"}},
                            std::vector<std::string>{"P1", "P10", "a1", "B1"}};
  spec.acls["G2"] = AclSpec{{{"RFID-3", "P3", "rfid"}, {"ANON-9", "", "rfid"}, {"OWN-5", "P4", "rfid"}},
                            std::vector<std::string>{"P3"}};
  spec.acls["G3"] = AclSpec{{{"RFID-3", "P3", "rfid"}}, std::nullopt};
  return spec;
}

class StationTest : public ::testing::Test {
 protected:
  StationTest() : state_(make_app_state()) {
    std::filesystem::create_directories(sync_dir());
    *state_.sync_dir->lock().value() = sync_dir();
    auto store = open_audit_db(dir_ / "access-gate.db", "dev-test");
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error());
    if (store) *state_.db->lock().value() = *store;
    // The telemetry record is process-wide: each test starts with an empty
    // queue, so its newest entries are the first a heartbeat would read.
    for (auto t = read_telemetry_state(); !t.errors.empty(); t = read_telemetry_state()) {
      std::vector<std::uint64_t> ids;
      for (const auto& e : t.errors) ids.push_back(e.id);
      acknowledge_telemetry_errors(ids);
    }
  }

  std::filesystem::path sync_dir() const { return dir_.path() / "access-sync"; }
  std::filesystem::path tree() const { return sync_dir() / "repository"; }

  // Writes the snapshot as the working tree and installs it.
  void install(const SnapshotSpec& spec, const std::string& gate = "G1") {
    std::filesystem::remove_all(tree());
    write_working_tree(render_snapshot(spec), tree());
    auto validated = validate_snapshot(WorkingTreeSource(tree()), gate, {1});
    ASSERT_TRUE(validated.has_value()) << validated.error().display();
    install_active_snapshot(*state_.snapshot->lock().value(), std::move(*validated));
  }

  std::shared_ptr<AuditStore> store() { return *state_.db->lock().value(); }
  void drop_ledger() { state_.db->lock().value()->reset(); }

  // One audit_log row as JSON (column name → value), or null.
  nlohmann::json audit_row(const std::string& scan_id) {
    auto db = sqlite::Connection::open(dir_ / "access-gate.db");
    EXPECT_TRUE(db.has_value());
    auto stmt = db->prepare(
        "SELECT credential_ref, credential_type, gate_id, source, outcome, action, revision, peserta_id, name, "
        "denial_code, denial_message, simulated, device_id, category, origin FROM audit_log WHERE scan_id = ?1");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->bind(1, scan_id).has_value());
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value());
    if (!row || !*row) return nullptr;
    static const char* const kNames[] = {"credential_ref", "credential_type", "gate_id", "source", "outcome",
                                         "action", "revision", "peserta_id", "name", "denial_code",
                                         "denial_message", "simulated", "device_id", "category", "origin"};
    nlohmann::json out = nlohmann::json::object();
    for (int i = 0; i < 15; ++i) {
      if (stmt->is_null(i)) {
        out[kNames[i]] = nullptr;
      } else if (i == 11) {
        out[kNames[i]] = stmt->int64(i).value();
      } else {
        out[kNames[i]] = stmt->text(i).value();
      }
    }
    return out;
  }

  std::int64_t audit_rows() {
    auto db = sqlite::Connection::open(dir_ / "access-gate.db");
    auto stmt = db->prepare("SELECT COUNT(*) FROM audit_log");
    EXPECT_TRUE(stmt->step().value());
    return stmt->int64(0).value();
  }

  TempDir dir_;
  AppState state_;
};

}  // namespace gate::test
