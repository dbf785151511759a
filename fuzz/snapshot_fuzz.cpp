// libFuzzer target for the snapshot parsers: the input replaces one file of
// a small valid snapshot held in memory (its first byte chooses which), and
// the whole validation runs over it. Any result is fine; a crash, a
// sanitizer report or a hang is a fault.
#include <cstdint>
#include <map>
#include <string>

#include "snapshot/snapshot.hpp"

namespace {

// Holds the files in a public map so that the fuzz entry can overwrite one of them before
// validation. A photo counts as available only when it is present and no larger than kPhotoLimit.
class MemorySource final : public gate::SnapshotSource {
 public:
  std::map<std::string, std::string> files;

  bool photo_available(std::string_view path) const override {
    const auto it = files.find(std::string(path));
    return it != files.end() && it->second.size() <= gate::kPhotoLimit;
  }
  std::string label() const override { return "memory"; }
  gate::SnapshotResult<gate::FileBytes> read_bytes(std::string_view path, std::uint64_t limit) const override {
    const auto it = files.find(std::string(path));
    if (it == files.end()) return gate::snapshot_fail("io", std::string(path) + " tidak ada pada tree commit.");
    if (it->second.size() > limit) {
      return gate::snapshot_fail("malformed", std::string(path) + " melebihi batas ukuran " + std::to_string(limit) + " byte.");
    }
    return gate::FileBytes(it->second);
  }
};

// The counts agree with the fixtures below: two of the three gates are not marked inactive, and
// the four ACL entries are three in kAcl1 plus one in kAcl2. Keep them in step when editing.
const char* kMeta = R"({"schemaVersion": 1, "revision": "rev-1", "generatedAt": "2024-05-01T08:00:00Z",
 "counts": {"participants": 3, "gates": 2, "photos": 1, "credentials": 4, "aclEntries": 4}})";
// Mixes string and numeric ids, and leaves the inactive G3 without an ACL file.
const char* kGates = R"({"schemaVersion": 1, "revision": "rev-1", "gates": [
 {"id": "G1", "name": "Utama", "aclFile": "acl/G1.json", "qrSupported": true},
 {"id": 2, "code": "AU", "aclFile": "acl/2.json"},
 {"id": "G3", "active": false}]})";
// Credentials appear as a single string, a list, a list holding null, and null itself, so that
// mutations start from each shape.
const char* kPeserta = R"({"schemaVersion": 1, "revision": "rev-1", "participants": [
 {"id": "P1", "name": "Ani", "photo": "photos/P1.jpg", "credentials": {"rfid": "R1", "qr": ["Q1"]}},
 {"id": 2, "name": " Budi ", "entityId": 9, "credentials": {"rfid": ["R2", null]}},
 {"id": "P3", "name": "Citra", "credentials": null}]})";
// Members are unsorted and repeat P1, and one participantId is a number.
const char* kAcl1 = R"({"schemaVersion": 1, "revision": "rev-1", "gateId": "G1",
 "credentials": {"R1": {"participantId": "P1", "type": "rfid"}, "Q1": {"participantId": "P1", "type": "qr"},
 "R2": {"participantId": 2, "type": "rfid"}}, "members": ["P3", "P1", "P1"]})";
// The key has spaces around it, and the entry has no type.
const char* kAcl2 = R"({"schemaVersion": 1, "revision": "rev-1", "gateId": 2,
 "credentials": {" R1 ": {"participantId": "P1"}}})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemorySource source;
  // Rebuilt for each input, since the previous one replaced a file; otherwise a crash could depend
  // on earlier inputs.
  source.files = {{"meta.json", kMeta},     {"gates.json", kGates}, {"peserta.json", kPeserta},
                  {"acl/G1.json", kAcl1},   {"acl/2.json", kAcl2},  {"photos/P1.jpg", "JPEG"}};
  // The first byte is the selector, so an empty input has nothing to choose with.
  if (size == 0) return 0;
  static const char* kTargets[] = {"meta.json", "gates.json", "peserta.json", "acl/G1.json", "acl/2.json"};
  // The remainder by 5 picks the file and bit 7 the gate: 0x83 (131) replaces gates.json and
  // validates for "AU", which is the code of gate 2 rather than its id. A one-byte input leaves
  // the chosen file empty.
  const std::string target = kTargets[data[0] % 5];
  source.files[target] = std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  auto result = gate::validate_snapshot(source, (data[0] & 0x80) ? "AU" : "G1", {1});
  if (result) {
    // Exercise the tables of an accepted snapshot.
    const auto& v = *result;
    // Looks up each participant's own id, so that the accepted tables are read through their
    // indexes as well as by position.
    for (std::size_t i = 0; i < v.participants.size(); ++i) {
      const auto p = v.participants.at(i);
      (void)v.acl.credentials_of(p.id);
      (void)v.participants.find_by_id_or_entity(p.id);
    }
    for (std::size_t i = 0; i < v.acl.size(); ++i) (void)v.other_gates.find(v.acl.at(i).first);
  }
  (void)gate::check_repository_path(std::string_view(reinterpret_cast<const char*>(data), size), "photos", "Path foto");
  (void)gate::normalize_credential(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
