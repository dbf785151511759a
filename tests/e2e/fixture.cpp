// The fixture of the browser tests and the first-paint benchmark: an origin
// repository holding one access snapshot, and optionally a station home
// already provisioned with it (configuration, checked-out clone, sync state),
// as a station has them after its first successful sync.
//
//   gate_e2e_fixture <dir> [--participants N] [--seed <access-sync dir>] [--revision R]
//
// Without --participants the small snapshot (gates G1 and G2, card
// RFID-0001 of Ani Lestari at G1); with it a generated event of N
// participants over 40 gates, configured gate G01. Prints one JSON line:
// {"origin": "file://...", "gate": ..., "card": ..., "name": ..., "revision": ...}.
// --revision names the snapshot's revision; called again on the same <dir>,
// the program commits the snapshot on top of the origin's branch (a newer
// snapshot for the station's next sync pass).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <git2.h>
#include <nlohmann/json.hpp>

#include "support/common/temp_dir.hpp"
#include "support/git/snapshot_builder.hpp"
#include "sync/sync_state.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gate_e2e_fixture <dir> [--participants N] [--seed <access-sync dir>]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  std::size_t participants = 0;
  fs::path seed;
  std::string revision;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--participants") participants = std::strtoull(argv[i + 1], nullptr, 10);
    if (option == "--seed") seed = argv[i + 1];
    if (option == "--revision") revision = argv[i + 1];
  }
  gate::test::ensure_libgit2();

  gate::test::SnapshotSpec spec;
  std::string gate_id = "G1";
  if (participants == 0) {
    spec = gate::test::small_snapshot();
  } else {
    gate::test::GeneratedSpec g;
    g.participants = participants;
    g.gates = 40;
    g.configured_acl = participants;
    g.other_members = std::min<std::size_t>(2500, participants);
    g.photos = 0;
    spec = gate::test::generated_snapshot(g);
    gate_id = spec.gates.front().id;
  }
  if (!revision.empty()) spec.revision = revision;
  const auto files = gate::test::render_snapshot(spec);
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
