// The fixture of the browser tests and the first-paint benchmark: an origin
// repository holding one access snapshot, and optionally a station home
// already provisioned with it (configuration, checked-out clone, sync state),
// as a station has them after its first successful sync.
//
//   gate_e2e_fixture <dir> [--participants N [--all-listed]] [--varied]
//                    [--seed <access-sync dir>] [--gate <id>] [--from-disk] [--revision R]
//
// Without --participants the small snapshot (gates G1 and G2, card
// RFID-0001 of Ani Lestari at G1); with it a generated event of N
// participants over 40 gates, configured gate G01 (--all-listed: every one
// of a category the roster table lists, none of the committee). --varied
// widens the small snapshot for the operator tests (below). --gate
// configures the seeded home for another gate of the snapshot; --from-disk
// seeds it as a copy from a disk that never synced. Prints one JSON line:
// {"origin": "file://...", "gate": ..., "card": ..., "name": ..., "revision": ...}.
// --revision names the snapshot's revision; called again on the same <dir>,
// the program commits the snapshot on top of the origin's branch (a newer
// snapshot for the station's next sync pass).
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include <git2.h>
#include <nlohmann/json.hpp>

#include "support/common/temp_dir.hpp"
#include "support/git/snapshot_builder.hpp"
#include "state/sync_state.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A 1x1 PNG, so that a photo shown by the UI really decodes.
std::string tiny_png() {
  static const unsigned char bytes[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
      0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x64, 0x60, 0xf8, 0x5f, 0x0f, 0x00, 0x02,
      0x87, 0x01, 0x80, 0xeb, 0x47, 0xba, 0x92, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42,
      0x60, 0x82};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The small event widened for the operator tests: the main gate G1
// (check-in and check-out) takes cards only, so P1's QR code there is
// refused; the hall G2 is check-in only and takes QR codes; participants of
// several categories (a committee member, shown on the card but not in the
// table, among them); P1 and P2 with a decodable photo, P4 without one;
// RFID-0003 belongs to the hall only and QR-0003 to no gate.
gate::test::SnapshotSpec varied_snapshot() {
  using gate::test::AclSpec;
  using gate::test::GateSpec;
  using gate::test::ParticipantSpec;
  gate::test::SnapshotSpec spec;
  spec.revision = "rev-e2e-0001";
  spec.gates = {GateSpec{"G1", "GU", "Gerbang Utama", "entrance", "checkin_checkout", true, false},
                GateSpec{"G2", "AU", "Aula", "hall", "checkin_only", true, true}};
  spec.participants = {
      ParticipantSpec{"P1", "Ani Lestari", "wilayah", "Ketua", "Bandung", "E1", "Hotel A", "photos/P1.png",
                      {"RFID-0001"}, {"QR-0001"}},
      ParticipantSpec{"P2", "Budi Santoso", "cabang", "Anggota", "Jakarta", "E2", std::nullopt, "photos/P2.png",
                      {"RFID-0002"}, {}},
      ParticipantSpec{"P3", "Citra Dewi", "wilayah", std::nullopt, "Surabaya", std::nullopt, std::nullopt,
                      std::nullopt, {"RFID-0003"}, {"QR-0003"}},
      ParticipantSpec{"P4", "Dedi Pratama", "pusat", "Sekretaris", "Medan", "E4", std::nullopt, std::nullopt,
                      {"RFID-0004"}, {}},
      ParticipantSpec{"P5", "Eka Putri", "cabang_luar", "Bendahara", "Makassar", "E5", std::nullopt,
                      std::nullopt, {"RFID-0005"}, {}},
      ParticipantSpec{"P6", "Fajar Nugroho", "panitia", "Koordinator", "Bogor", "E6", std::nullopt,
                      std::nullopt, {"RFID-0006"}, {}},
      ParticipantSpec{"P7", "Gita Sari", "pusat_pleno", "Anggota", "Padang", "E7", std::nullopt, std::nullopt,
                      {"RFID-0007"}, {}},
  };
  spec.acls["G1"] = AclSpec{{{"RFID-0001", "P1", "rfid"},
                             {"QR-0001", "P1", "qr"},
                             {"RFID-0002", "P2", "rfid"},
                             {"RFID-0004", "P4", "rfid"},
                             {"RFID-0005", "P5", "rfid"},
                             {"RFID-0006", "P6", "rfid"},
                             {"RFID-0007", "P7", "rfid"}},
                            std::vector<std::string>{"P1", "P2", "P4", "P5", "P6", "P7"}};
  spec.acls["G2"] = AclSpec{{{"RFID-0003", "P3", "rfid"}, {"RFID-0007", "P7", "rfid"}},
                            std::vector<std::string>{"P3", "P7"}};
  return spec;
}

}  // namespace

namespace {

constexpr const char* kUsage =
    "usage: gate_e2e_fixture <dir> [--participants N [--all-listed]] [--varied]\n"
    "       [--seed <access-sync dir>] [--gate <id>] [--from-disk] [--revision R]\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (argc < 2 || argv[1][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const fs::path dir = argv[1];
  std::size_t participants = 0;
  fs::path seed;
  std::string configured_gate;
  std::string revision;
  bool varied = false;
  bool from_disk = false;
  bool all_listed = false;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--varied") varied = true;
    else if (option == "--from-disk") from_disk = true;
    else if (option == "--all-listed") all_listed = true;
    else if (i + 1 < argc && option == "--participants") participants = std::strtoull(argv[++i], nullptr, 10);
    else if (i + 1 < argc && option == "--seed") seed = argv[++i];
    else if (i + 1 < argc && option == "--gate") configured_gate = argv[++i];
    else if (i + 1 < argc && option == "--revision") revision = argv[++i];
  }
  gate::test::ensure_libgit2();

  gate::test::SnapshotSpec spec;
  std::string gate_id = "G1";
  if (varied) {
    spec = varied_snapshot();
  } else if (participants == 0) {
    spec = gate::test::small_snapshot();
  } else {
    gate::test::GeneratedSpec g;
    g.participants = participants;
    g.gates = 40;
    g.configured_acl = participants;
    g.other_members = std::min<std::size_t>(2500, participants);
    g.photos = 0;
    spec = gate::test::generated_snapshot(g);
    if (all_listed) {
      static const char* const listed[] = {"wilayah", "cabang", "cabang_luar", "pusat", "pusat_pleno"};
      for (std::size_t i = 0; i < spec.participants.size(); ++i) spec.participants[i].category = listed[i % 5];
    }
    gate_id = spec.gates.front().id;
  }
  if (!configured_gate.empty()) gate_id = configured_gate;
  if (!revision.empty()) spec.revision = revision;
  auto files = gate::test::render_snapshot(spec);
  if (varied) {
    files.set("photos/P1.png", tiny_png());
    files.set("photos/P2.png", tiny_png());
  }
  const fs::path origin = dir / "origin.git";
  gate::test::SnapshotRepo::init(origin, true).commit(files);

  if (!seed.empty()) {
    auto clone = gate::test::SnapshotRepo::init(seed / "repository");
    const std::string head = clone.commit(files);
    clone.checkout(head);
    // The clone's remote, as the first sync left it.
    git_config* config = nullptr;
    if (git_repository_config(&config, clone.handle()) != 0) return 1;
    const bool written =
        git_config_set_string(config, "remote.origin.url", ("file://" + origin.string()).c_str()) == 0 &&
        git_config_set_string(config, "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*") == 0;
    git_config_free(config);
    if (!written) return 1;
    gate::test::write_text(seed / "config.json", json{{"repositoryUrl", "file://" + origin.string()},
                                                      {"repositoryMirrors", json::array()},
                                                      {"gateId", gate_id},
                                                      {"deviceId", "dev-e2e"},
                                                      {"telemetryEnabled", false},
                                                      {"attendanceSyncEnabled", false}}
                                                         .dump());
    gate::SyncState state;
    state.active_commit = head;
    state.active_revision = spec.revision;
    state.active_gate_id = gate_id;
    if (from_disk) {
      state.active_from_disk = true;
      state.last_seeded_at = static_cast<double>(std::time(nullptr));
      state.last_seeded_from = (dir / "disk").string();
    }
    gate::test::write_text(seed / "sync-state.json", gate::encode_sync_state(state));
  }
  const auto& first = spec.participants.front();
  std::printf("%s\n", json{{"origin", "file://" + origin.string()},
                           {"gate", gate_id},
                           {"card", first.rfid.front()},
                           {"name", first.name},
                           {"revision", spec.revision}}
                          .dump()
                          .c_str());
  return 0;
}
