// libFuzzer target for the credential decision: the input is a scanned token
// (its first byte chooses the requested credential type and the gate's QR
// switch), decided end to end by evaluate_credential against a fixed
// snapshot without a ledger, and also given to simulate_scan and the photo
// lookup as a participant id. Every token must come back as a decision with
// a denial code (or a permit), whose JSON form is writable; a crash, a
// sanitizer report or a hang is a fault.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "state/app_state.hpp"
#include "decision/decision.hpp"
#include "decision/roster.hpp"
#include "snapshot/snapshot.hpp"
#include "support/git/snapshot_builder.hpp"

namespace {

using gate::test::AclSpec;
using gate::test::GateSpec;
using gate::test::ParticipantSpec;

// Feeds the rendered fixture to validate_snapshot from a map keyed by path. A missing path fails
// as "io" and a file over the caller's limit as "malformed"; a size equal to the limit is still
// accepted.
class MemorySource final : public gate::SnapshotSource {
 public:
  explicit MemorySource(const gate::test::SnapshotFiles& files) {
    for (const auto& [path, file] : files.files) files_[path] = file.bytes;
  }
  bool photo_available(std::string_view path) const override { return files_.count(std::string(path)) > 0; }
  std::string label() const override { return "memory"; }
  gate::SnapshotResult<gate::FileBytes> read_bytes(std::string_view path, std::uint64_t limit) const override {
    const auto it = files_.find(std::string(path));
    if (it == files_.end()) return gate::snapshot_fail("io", std::string(path) + " tidak ada.");
    if (it->second.size() > limit) return gate::snapshot_fail("malformed", std::string(path) + " terlalu besar.");
    return gate::FileBytes(it->second);
  }

 private:
  std::map<std::string, std::string> files_;
};

// The fixture mixes ordinary and awkward rows. On G1, P1 has credential entries and is a member,
// P2 has an entry but is not in the member list, and P4 is a member whose O4 has no entry. X9 on
// G2 carries an empty participant id, and G3 leaves its optional fields and member list unset. Any
// change must still pass validation, or make_station aborts.
gate::test::SnapshotSpec fuzz_snapshot(bool qr_supported) {
  gate::test::SnapshotSpec spec;
  spec.gates = {GateSpec{"G1", "GU", "Gerbang Utama", "entrance", "checkin_checkout", true, qr_supported},
                GateSpec{"G2", "AU", "Aula", "hall", "checkin_only", true, false},
                GateSpec{"G3", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, false}};
  spec.participants = {
      ParticipantSpec{"P1", "Ani", "wilayah", "Ketua", "Bandung", "E1", "Hotel A", "photos/P1.jpg", {"R1"}, {"Q1"}},
      ParticipantSpec{"P2", "Budi", std::nullopt, std::nullopt, std::nullopt, "E2", std::nullopt, std::nullopt,
                      {"R2", "\xEF\xBB\xBF" "R2b"}, {}},
      ParticipantSpec{"P3", "Citra", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, {"R3"}, {"Q3"}},
      ParticipantSpec{"P4", "Dedi", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, {"O4"}, {}},
  };
  spec.acls["G1"] = AclSpec{{{"R1", "P1", "rfid"}, {"Q1", "P1", "qr"}, {"R2", "P2", "rfid"}},
                            std::vector<std::string>{"P1", "P4"}};
  spec.acls["G2"] = AclSpec{{{"R3", "P3", "rfid"}, {"X9", "", "rfid"}}, std::vector<std::string>{"P3"}};
  spec.acls["G3"] = AclSpec{{{"R3", "P3", "rfid"}, {"Q3", "P3", "qr"}}, std::nullopt};
  return spec;
}

gate::AppState make_station(bool qr_supported) {
  gate::AppState state = gate::make_app_state();
  auto validated = gate::validate_snapshot(MemorySource(gate::test::render_snapshot(fuzz_snapshot(qr_supported))),
                                           "G1", {1});
  // A rejected fixture stops the run here, because the next statement dereferences the result.
  if (!validated) std::abort();
  gate::install_active_snapshot(*state.snapshot->lock().value(), std::move(*validated));
  return state;
}

// Calls abort rather than assert, so the condition is still tested under NDEBUG and libFuzzer
// reports the input as a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

// The selector's remainder by 3 gives the credential type, bit 2 the station and bit 7 the state
// without an installed snapshot. For example, 0x05 gives type 2 and the QR-enabled station, while
// 0x85 (133) gives type 1 and the empty state.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first call and reused for later inputs, so the fixture is validated only once per
  // station.
  static gate::AppState stations[2] = {make_station(false), make_station(true)};
  static gate::AppState empty = gate::make_app_state();
  const std::uint8_t selector = size > 0 ? data[0] : 0;
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  const std::string_view rest = size > 0 ? token.substr(1) : token;
  const auto type = static_cast<gate::CredentialType>(selector % 3);
  const gate::AppState& state = (selector & 0x80) ? empty : stations[(selector >> 2) & 1];

  // The first byte is tried both as part of the token and stripped: the bytes 05 'R' '1' give "R1"
  // as the rest, which can match a fixture credential.
  for (const std::string_view value : {token, rest}) {
    auto decision = gate::evaluate_credential(state, value, type);
    check(decision.has_value());
    // A permit must carry no denial, and any other outcome must carry one.
    check(decision->outcome == gate::Outcome::Permit ? !decision->denial : decision->denial.has_value());
    check(decision->denial ? decision->denial->code.rfind("E-", 0) == 0 : decision->preview.has_value());
    (void)gate::to_json(*decision).dump();
  }
  auto simulated = gate::simulate_scan(state, rest);
  // A simulation may fail, but one that returns a result must be marked as simulated.
  if (simulated) check(simulated->simulated);
  (void)gate::get_participant_photo(state, rest);
  return 0;
}
