// Every malformed snapshot is refused with its category and message, read
// from a real commit (and, for the reading rules, from a working tree).
#include <functional>

#include "snapshot_test_support.hpp"

namespace gate::test {
namespace {

using nlohmann::json;

// One refusal case: a change to an otherwise valid snapshot and the exact error it must cause. The
// name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. gate comes last because it has a default, which lets most cases leave it out.
struct Refusal {
  const char* name;
  std::function<void(SnapshotFiles&)> mutate;
  const char* category;
  std::string message;
  std::string gate = "G1";
};

// Takes a zero-based index in file order, so 0, 1 and 2 are P1, P2 and P3. The messages count from
// one: breaking the id at index 1 is reported as participant 2.
void edit_participant(SnapshotFiles& f, std::size_t index, const std::function<void(json&)>& edit) {
  f.edit_json("peserta.json", [&](json& j) { edit(j["participants"][index]); });
}

// Each case is applied to a freshly rendered small snapshot, so the cases do not build on one
// another and can be reordered. A change should break one rule, or else the expected message also
// depends on which check runs first. Where a case breaks two things on purpose, as the unsupported
// schema with its missing revision, it pins down that order.
std::vector<Refusal> refusals() {
  return {
      // Reading rules.
      {"meta_missing", [](SnapshotFiles& f) { f.remove("meta.json"); }, "io", "meta.json tidak ada pada tree commit."},
      {"meta_symlink", [](SnapshotFiles& f) { f.symlink("meta.json", "gates.json"); }, "io",
       "meta.json tidak ada pada tree commit."},
      {"participants_directory", [](SnapshotFiles& f) { f.make_directory("peserta.json"); }, "io",
       "peserta.json tidak ada pada tree commit."},
      {"participants_gitlink",
       [](SnapshotFiles& f) { f.gitlink("peserta.json", "0123456789abcdef0123456789abcdef01234567"); }, "io",
       "peserta.json tidak ada pada tree commit."},
      {"meta_over_limit", [](SnapshotFiles& f) { f.set("meta.json", std::string(1048577, ' ')); }, "malformed",
       "meta.json melebihi batas ukuran 1048576 byte."},
      {"gates_over_limit", [](SnapshotFiles& f) { f.set("gates.json", std::string(4194305, ' ')); }, "malformed",
       "gates.json melebihi batas ukuran 4194304 byte."},
      // Manifest.
      {"schema_unsupported", [](SnapshotFiles& f) { f.edit_json("meta.json", [](json& j) { j["schemaVersion"] = 2; j.erase("revision"); }); },
       "schema", "Versi skema 2 tidak didukung klien ini."},
      {"schema_float", [](SnapshotFiles& f) { f.set("meta.json", R"({"schemaVersion": 1.0, "revision": "rev-0001"})"); },
       "schema", "meta.json tidak memuat schemaVersion yang valid."},
      {"schema_string", [](SnapshotFiles& f) { f.edit_json("meta.json", [](json& j) { j["schemaVersion"] = "1"; }); },
       "schema", "meta.json tidak memuat schemaVersion yang valid."},
      {"schema_negative", [](SnapshotFiles& f) { f.edit_json("meta.json", [](json& j) { j["schemaVersion"] = -1; }); },
       "schema", "meta.json tidak memuat schemaVersion yang valid."},
      {"revision_missing", [](SnapshotFiles& f) { f.edit_json("meta.json", [](json& j) { j.erase("revision"); }); },
       "manifest", "meta.json tidak memuat revision."},
      {"revision_blank", [](SnapshotFiles& f) { f.edit_json("meta.json", [](json& j) { j["revision"] = "  "; }); },
       "manifest", "meta.json tidak memuat revision."},
      {"revision_too_long",
       [](SnapshotFiles& f) { f.edit_json("meta.json", [](json& j) { j["revision"] = "a/" + std::string(127, 'b'); }); },
       "manifest", "meta.json: revision terlalu panjang."},
      {"revision_characters", [](SnapshotFiles& f) { f.edit_json("meta.json", [](json& j) { j["revision"] = "rev/1"; }); },
       "manifest", "meta.json: revision memuat karakter yang tidak diizinkan."},
      {"generated_missing", [](SnapshotFiles& f) { f.edit_json("meta.json", [](json& j) { j.erase("generatedAt"); }); },
       "manifest", "meta.json tidak memuat generatedAt."},
      {"generated_blanks",
       [](SnapshotFiles& f) { f.edit_json("meta.json", [](json& j) { j["generatedAt"] = " 2024-05-01T08:00:00Z"; }); },
       "manifest", "generatedAt bukan timestamp RFC 3339 yang valid."},
      {"generated_no_offset",
       [](SnapshotFiles& f) { f.edit_json("meta.json", [](json& j) { j["generatedAt"] = "2024-05-01T08:00:00"; }); },
       "manifest", "generatedAt bukan timestamp RFC 3339 yang valid."},
      {"counts_missing", [](SnapshotFiles& f) { f.edit_json("meta.json", [](json& j) { j.erase("counts"); }); },
       "counts", "meta.json tidak memuat counts."},
      {"counts_not_object", [](SnapshotFiles& f) { f.edit_json("meta.json", [](json& j) { j["counts"] = 5; }); },
       "counts", "counts.participants hilang atau bukan bilangan bulat non-negatif."},
      {"count_negative", [](SnapshotFiles& f) { f.edit_json("meta.json", [](json& j) { j["counts"]["photos"] = -1; }); },
       "counts", "counts.photos hilang atau bukan bilangan bulat non-negatif."},
      {"count_float",
       [](SnapshotFiles& f) {
         // A whole number written with a decimal point is still a float and is refused. The
         // complaint is about the type of the value, so it comes before any comparison with the
         // real number of entries, which is 4.
         f.edit_json("meta.json", [](json& j) { j["counts"]["aclEntries"] = 5.0; });
       },
       "counts", "counts.aclEntries hilang atau bukan bilangan bulat non-negatif."},
      // Gates.
      {"gates_schema", [](SnapshotFiles& f) { f.edit_json("gates.json", [](json& j) { j["schemaVersion"] = 2; }); },
       "schema", "gates.json memakai schemaVersion 2 sedangkan meta.json 1."},
      {"gates_other_revision", [](SnapshotFiles& f) { f.edit_json("gates.json", [](json& j) { j["revision"] = "rev-0002"; }); },
       "manifest", "gates.json berasal dari revisi lain; snapshot tidak konsisten."},
      {"gates_not_array", [](SnapshotFiles& f) { f.edit_json("gates.json", [](json& j) { j["gates"] = json::object(); }); },
       "gate", "gates.json tidak memuat array gates."},
      {"gate_without_id", [](SnapshotFiles& f) { f.edit_json("gates.json", [](json& j) { j["gates"][1]["id"] = 1.5; }); },
       "gate", "Gate ke-2 tidak memuat id yang valid."},
      {"gate_duplicate_inactive",
       [](SnapshotFiles& f) {
         // The added gate is inactive, yet its id still collides with G1. Ids have to be unique
         // over the whole list, not just among the active gates.
         f.edit_json("gates.json", [](json& j) { j["gates"].push_back({{"id", "G1"}, {"active", false}}); });
       },
       "gate", "gates.json memuat id gate duplikat: G1."},
      {"gate_duplicate_number_and_text",
       [](SnapshotFiles& f) {
         // Ids are compared as normalized text. The integer 7 becomes "7" and " 7 " is trimmed to
         // the same text, so the second of the two added gates is the duplicate. Both are inactive
         // and need no other fields.
         f.edit_json("gates.json", [](json& j) {
           j["gates"].push_back({{"id", 7}, {"active", false}});
           j["gates"].push_back({{"id", " 7 "}, {"active", false}});
         });
       },
       "gate", "gates.json memuat id gate duplikat: 7."},
      {"gate_without_acl_file", [](SnapshotFiles& f) { f.edit_json("gates.json", [](json& j) { j["gates"][1].erase("aclFile"); }); },
       "gate", "Gate G2 tidak memuat aclFile."},
      {"gate_qr_text", [](SnapshotFiles& f) { f.edit_json("gates.json", [](json& j) { j["gates"][0]["qrSupported"] = "true"; }); },
       "gate", "Gate G1 memuat qrSupported yang bukan boolean."},
      {"gate_acl_case", [](SnapshotFiles& f) { f.edit_json("gates.json", [](json& j) { j["gates"][0]["aclFile"] = "acl/g1.json"; }); },
       "path", "Path ACL gate G1 harus tepat 'acl/G1.json'."},
      {"gate_acl_escape",
       [](SnapshotFiles& f) { f.edit_json("gates.json", [](json& j) { j["gates"][0]["aclFile"] = "acl/../acl/G1.json"; }); },
       "path", "Path ACL mencoba keluar dari direktori repository."},
      {"gate_acl_outside",
       [](SnapshotFiles& f) { f.edit_json("gates.json", [](json& j) { j["gates"][0]["aclFile"] = "G1.json"; }); },
       "path", "Path ACL harus berada di dalam direktori acl/."},
      {"gate_given_as_code", [](SnapshotFiles&) {}, "gate",
       "'GU' adalah kode gate, bukan ID gate. Gate itu ber-ID 'G1' (Gerbang Utama). Lakukan provisioning ulang agar "
       "ID tersimpan dengan benar.",
       "GU"},
      {"gate_absent", [](SnapshotFiles&) {}, "gate", "Gate 'G9' tidak ada pada gates.json. Gate tersedia: G1, G2.", "G9"},
      {"gate_all_inactive",
       [](SnapshotFiles& f) {
         f.edit_json("gates.json", [](json& j) {
           // With no active gate left, the list of available gates in the message is empty and a
           // placeholder takes its place. G1 is still in the file, but an inactive gate counts as
           // absent when it is the one asked for.
           for (auto& g : j["gates"]) g["active"] = false;
         });
         // The manifest's gate count is lowered along with the gates, so that the requested gate
         // is what the case is about and not a count that disagrees.
         f.edit_json("meta.json", [](json& j) { j["counts"]["gates"] = 0; });
       },
       "gate", "Gate 'G1' tidak ada pada gates.json. Gate tersedia: (tidak ada)."},
      // Participants.
      {"participants_not_array",
       [](SnapshotFiles& f) { f.edit_json("peserta.json", [](json& j) { j["participants"] = "x"; }); },
       "participants", "peserta.json tidak memuat array participants."},
      {"participants_schema", [](SnapshotFiles& f) { f.edit_json("peserta.json", [](json& j) { j.erase("schemaVersion"); }); },
       "schema", "peserta.json tidak memuat schemaVersion yang valid."},
      {"participant_without_id", [](SnapshotFiles& f) { edit_participant(f, 1, [](json& p) { p["id"] = true; }); },
       "participants", "Peserta ke-2 tidak memuat id yang valid."},
      {"participant_not_object",
       [](SnapshotFiles& f) { f.edit_json("peserta.json", [](json& j) { j["participants"][2] = json::array(); }); },
       "participants", "Peserta ke-3 tidak memuat id yang valid."},
      {"participant_blank_name", [](SnapshotFiles& f) { edit_participant(f, 0, [](json& p) { p["name"] = " \t"; }); },
       "participants", "Peserta 'P1' tidak memuat name yang valid."},
      {"participant_photo_number", [](SnapshotFiles& f) { edit_participant(f, 0, [](json& p) { p["photo"] = 5; }); },
       "participants", "Peserta 'P1' memuat photo yang bukan string."},
      {"participant_photo_escape", [](SnapshotFiles& f) { edit_participant(f, 0, [](json& p) { p["photo"] = "photos/../x.jpg"; }); },
       "path", "Path foto mencoba keluar dari direktori repository."},
      {"participant_photo_directory_only", [](SnapshotFiles& f) { edit_participant(f, 0, [](json& p) { p["photo"] = "photos/"; }); },
       "path", "Path foto harus berada di dalam direktori photos/."},
      {"participant_photo_backslash",
       [](SnapshotFiles& f) { edit_participant(f, 0, [](json& p) { p["photo"] = "photos\\P1.jpg"; }); }, "path",
       "Path foto memuat pemisah path yang tidak diizinkan."},
      {"participant_photo_empty", [](SnapshotFiles& f) { edit_participant(f, 0, [](json& p) { p["photo"] = " "; }); },
       "path", "Path foto kosong."},
      {"participant_photo_absolute", [](SnapshotFiles& f) { edit_participant(f, 0, [](json& p) { p["photo"] = "/photos/P1.jpg"; }); },
       "path", "Path foto mencoba keluar dari direktori repository."},
      {"participant_photo_drive", [](SnapshotFiles& f) { edit_participant(f, 0, [](json& p) { p["photo"] = "C:photos/P1.jpg"; }); },
       "path", "Path foto mencoba keluar dari direktori repository."},
      {"participant_credentials_array",
       [](SnapshotFiles& f) { edit_participant(f, 0, [](json& p) { p["credentials"] = json::array(); }); },
       "participants", "Peserta 'P1' memuat credentials yang bukan objek."},
      {"participant_credentials_rfid_number",
       [](SnapshotFiles& f) { edit_participant(f, 0, [](json& p) { p["credentials"]["rfid"] = 42; }); },
       "participants", "Peserta 'P1' memuat credentials.rfid bertipe tidak dikenal."},
      {"participant_credentials_qr_object",
       [](SnapshotFiles& f) { edit_participant(f, 2, [](json& p) { p["credentials"]["qr"] = json::object(); }); },
       "participants", "Peserta 'P3' memuat credentials.qr bertipe tidak dikenal."},
      {"participant_duplicate",
       [](SnapshotFiles& f) { edit_participant(f, 2, [](json& p) { p["id"] = "P1"; }); }, "participants",
       "peserta.json memuat id peserta duplikat: P1."},
      {"participant_duplicate_number_and_text",
       [](SnapshotFiles& f) {
         // The number and the text 17 give the same participant id, as with gates. Replacing the
         // ids of P2 and P3 also leaves ACL entries that point to P2, but the duplicate is found
         // first and is the error reported.
         edit_participant(f, 1, [](json& p) { p["id"] = 17; });
         edit_participant(f, 2, [](json& p) { p["id"] = "17"; });
       },
       "participants", "peserta.json memuat id peserta duplikat: 17."},
      // ACL of the configured gate.
      {"acl_gate_missing", [](SnapshotFiles& f) { f.edit_json("acl/G1.json", [](json& j) { j.erase("gateId"); }); }, "acl",
       "acl/G1.json tidak memuat gateId."},
      {"acl_gate_other", [](SnapshotFiles& f) { f.edit_json("acl/G1.json", [](json& j) { j["gateId"] = "G2"; }); }, "acl",
       "acl/G1.json mendeklarasikan gate G2 padahal file milik gate G1."},
      {"acl_schema", [](SnapshotFiles& f) { f.edit_json("acl/G1.json", [](json& j) { j["schemaVersion"] = 3; }); },
       "schema", "acl/G1.json memakai schemaVersion 3 sedangkan meta.json 1."},
      {"acl_revision", [](SnapshotFiles& f) { f.edit_json("acl/G1.json", [](json& j) { j["revision"] = "rev-0000"; }); },
       "manifest", "acl/G1.json berasal dari revisi lain; snapshot tidak konsisten."},
      {"acl_credentials_array",
       [](SnapshotFiles& f) { f.edit_json("acl/G1.json", [](json& j) { j["credentials"] = json::array(); }); }, "acl",
       "acl/G1.json tidak memuat objek credentials."},
      {"acl_credential_blank",
       [](SnapshotFiles& f) {
         // The key holds a byte-order mark, a blank and a line end, and normalization strips them
         // all, leaving nothing. The entry's participant and type are valid, so the empty key is
         // the sole reason for the refusal.
         f.edit_json("acl/G1.json", [](json& j) { j["credentials"]["\xEF\xBB\xBF \r\n"] = {{"participantId", "P1"}, {"type", "rfid"}}; });
       },
       "acl", "acl/G1.json memuat kredensial kosong setelah normalisasi."},
      {"acl_participant_invalid",
       [](SnapshotFiles& f) { f.edit_json("acl/G1.json", [](json& j) { j["credentials"]["RFID-0002"] = "P2"; }); }, "acl",
       "acl/G1.json memetakan kredensial ke participantId yang tidak valid."},
      {"acl_participant_absent",
       [](SnapshotFiles& f) { f.edit_json("acl/G1.json", [](json& j) { j["credentials"]["RFID-0002"]["participantId"] = "P9"; }); },
       "acl", "acl/G1.json merujuk peserta P9 yang tidak ada di peserta.json."},
      {"acl_type_upper",
       [](SnapshotFiles& f) { f.edit_json("acl/G1.json", [](json& j) { j["credentials"]["RFID-0002"]["type"] = "RFID"; }); },
       "acl", "acl/G1.json memuat entri dengan type selain 'rfid' atau 'qr'."},
      {"acl_type_padded",
       [](SnapshotFiles& f) { f.edit_json("acl/G1.json", [](json& j) { j["credentials"]["RFID-0002"]["type"] = " qr"; }); },
       "acl", "acl/G1.json memuat entri dengan type selain 'rfid' atau 'qr'."},
      {"acl_conflict",
       [](SnapshotFiles& f) {
         // After trimming, this key equals RFID-0001, which already belongs to P1. Two entries for
         // one credential are a conflict when they disagree, here P1 against P2. A padded copy
         // that agrees in participant and type is merged without an error.
         f.edit_json("acl/G1.json", [](json& j) { j["credentials"][" RFID-0001 "] = {{"participantId", "P2"}, {"type", "rfid"}}; });
       },
       "acl", "acl/G1.json memuat kredensial bentrok antara dua entri berbeda."},
      {"acl_members_text", [](SnapshotFiles& f) { f.edit_json("acl/G1.json", [](json& j) { j["members"] = "P1"; }); }, "acl",
       "acl/G1.json memuat members yang bukan array."},
      {"acl_member_invalid", [](SnapshotFiles& f) { f.edit_json("acl/G1.json", [](json& j) { j["members"] = {"P1", true}; }); },
       "acl", "acl/G1.json memuat members dengan id tidak valid."},
      {"acl_member_absent", [](SnapshotFiles& f) { f.edit_json("acl/G1.json", [](json& j) { j["members"] = {"P1", "P9"}; }); },
       "acl", "acl/G1.json mencantumkan anggota P9 yang tidak ada di peserta.json."},
      {"acl_missing", [](SnapshotFiles& f) { f.remove("acl/G1.json"); }, "io", "acl/G1.json tidak ada pada tree commit."},
      // ACL files of the other gates.
      {"other_acl_missing", [](SnapshotFiles& f) { f.remove("acl/G2.json"); }, "io", "acl/G2.json tidak ada pada tree commit."},
      {"other_acl_gate", [](SnapshotFiles& f) { f.edit_json("acl/G2.json", [](json& j) { j["gateId"] = 2; }); }, "acl",
       "acl/G2.json mendeklarasikan gate 2 padahal file milik gate G2."},
      {"other_acl_credentials", [](SnapshotFiles& f) { f.edit_json("acl/G2.json", [](json& j) { j.erase("credentials"); }); },
       "acl", "acl/G2.json tidak memuat objek credentials."},
      // Manifest reconciliation.
      {"counts_participants", [](SnapshotFiles& f) { f.edit_json("meta.json", [](json& j) { j["counts"]["participants"] = 4; }); },
       "counts", "Jumlah peserta tidak sesuai manifest: 3 != 4."},
      {"counts_gates", [](SnapshotFiles& f) { f.edit_json("meta.json", [](json& j) { j["counts"]["gates"] = 3; }); },
       "counts", "Jumlah gate tidak sesuai manifest: 2 != 3."},
      {"counts_photos", [](SnapshotFiles& f) { f.edit_json("meta.json", [](json& j) { j["counts"]["photos"] = 0; }); },
       "counts", "Jumlah foto terdeklarasi tidak sesuai manifest: 2 != 0."},
      {"counts_credentials", [](SnapshotFiles& f) { f.edit_json("meta.json", [](json& j) { j["counts"]["credentials"] = 6; }); },
       "counts", "Jumlah kredensial tidak sesuai manifest: 5 != 6."},
      {"counts_acl_entries", [](SnapshotFiles& f) { f.edit_json("meta.json", [](json& j) { j["counts"]["aclEntries"] = 3; }); },
       "counts", "Jumlah entri ACL tidak sesuai manifest: 4 != 3."},
  };
}

// Joins the repository fixture with the case parameter. GoogleTest builds a new fixture object for
// each case, so every refusal gets its own directory and repository.
class RefusalTest : public SnapshotRepoTest, public ::testing::WithParamInterface<Refusal> {};

// Applies one case, validates from a commit and compares category and message in full. It then
// checks that the diagnostics tell the same story, so a changed wording has to be updated in the
// case table alone.
TEST_P(RefusalTest, RefusedFromCommitWithCategoryAndMessage) {
  const Refusal& r = GetParam();
  SnapshotFiles files = render_snapshot(small_snapshot());
  r.mutate(files);
  // Set after the snapshot has been prepared and right before validation, so the entries counted
  // below belong to this run.
  const auto mark = diagnostics_mark();
  auto result = validate_commit(files, r.gate);
  ASSERT_FALSE(result.has_value()) << r.name;
  EXPECT_EQ(result.error().category, r.category);
  EXPECT_EQ(result.error().message, r.message);
  // The error entry of the refusal, written when it was built.
  const auto entries = diagnostics_since(mark);
  // The log entry carries the category in square brackets ahead of the message, for example
  // "[counts] " followed by the text, while the error object keeps the two apart.
  const std::string display = "[" + std::string(r.category) + "] " + r.message;
  // Counting is needed because a check inside the loop cannot notice a missing entry. Exactly one
  // is required: zero would mean a silent refusal, and two would mean the error was reported again
  // on its way up.
  std::size_t errors = 0;
  for (const auto& e : entries) {
    if (e["level"] == "error") {
      ++errors;
      EXPECT_EQ(e["stage"], "validate");
      EXPECT_EQ(e["message"], display);
    }
  }
  EXPECT_EQ(errors, 1u);
}

// The lambda replaces GoogleTest's running number with the case name, so a failure names the rule
// that broke and a single case can be picked with a filter. ValuesIn copies the cases, so the
// temporary vector may go away afterwards.
INSTANTIATE_TEST_SUITE_P(Snapshot, RefusalTest, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the refusal cases: the unchanged small snapshot must be accepted. If this
// test fails, the refusals prove little, since their starting point would already be invalid.
TEST_F(SnapshotRepoTest, SmallSnapshotValidatesFromCommitAndWorkingTree) {
  const SnapshotFiles files = render_snapshot(small_snapshot());
  auto from_commit = validate_commit(files);
  ASSERT_TRUE(from_commit.has_value()) << from_commit.error().display();
  auto from_tree = validate_tree(files);
  ASSERT_TRUE(from_tree.has_value()) << from_tree.error().display();
  // Both results must give the same numbers, whichever source was read. The pointers refer to the
  // values inside the two results, which stay alive for the whole loop.
  for (const ValidatedSnapshot* v : {&*from_commit, &*from_tree}) {
    EXPECT_EQ(v->revision, "rev-0001");
    EXPECT_EQ(v->participants.size(), 3u);
    EXPECT_EQ(v->acl.size(), 3u);
    // Two of the three participants declare a photo, and both files are present, so declared and
    // available agree here.
    EXPECT_EQ(v->photos_available, 2u);
  }
}

TEST_F(SnapshotRepoTest, FileOfExactlyTheLimitIsRead) {
  SnapshotFiles files = render_snapshot(small_snapshot());
  std::string meta = files.bytes("meta.json");
  // Pads the manifest with blanks up to 1048576 bytes, exactly the limit. Whitespace after the
  // JSON value is allowed, so the content stays valid. One byte more is the refused
  // meta_over_limit case, and together they fix the limit as inclusive.
  meta.resize(1048576, ' ');
  files.set("meta.json", meta);
  auto result = validate_commit(files);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  auto tree = validate_tree(files);
  ASSERT_TRUE(tree.has_value()) << tree.error().display();
}

// A working tree fails differently from a commit for the same change. A commit reports a missing
// file and a directory with one message, while here opening and reading are separate steps with
// separate messages.
TEST_F(SnapshotRepoTest, WorkingTreeReadingRules) {
  struct Case {
    const char* name;
    std::function<void(SnapshotFiles&)> mutate;
    const char* category;
    // Compared as the start of the message only, because what follows in some cases is detail from
    // the system or the JSON parser and may vary.
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"missing", [](SnapshotFiles& f) { f.remove("peserta.json"); }, "io", "peserta.json tidak dapat dibuka: "},
      {"directory", [](SnapshotFiles& f) { f.make_directory("peserta.json"); }, "io", "peserta.json tidak dapat dibaca: "},
      {"over_limit", [](SnapshotFiles& f) { f.set("meta.json", std::string(1048577, ' ')); }, "malformed",
       "meta.json melebihi batas ukuran 1048576 byte."},
      {"not_json", [](SnapshotFiles& f) { f.set("gates.json", "{\"gates\": [}"); }, "malformed",
       "gates.json bukan JSON valid: "},
  };
  for (const Case& c : cases) {
    // Rendered anew for each case, so that a file removed or replaced by one case does not affect
    // the next.
    SnapshotFiles files = render_snapshot(small_snapshot());
    c.mutate(files);
    auto result = validate_tree(files);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().category, c.category) << c.name;
    EXPECT_EQ(result.error().message.rfind(c.prefix, 0), 0u) << c.name << ": " << result.error().message;
  }
  // A snapshot file reached through a symbolic link is read in a working tree.
  SnapshotFiles files = render_snapshot(small_snapshot());
  // The content is copied before the link takes over the name gates.json. From then on the file
  // can be reached only through the link.
  files.set("elsewhere/gates.json", files.bytes("gates.json"));
  files.symlink("gates.json", "elsewhere/gates.json");
  // This differs from a commit, where a link in place of a snapshot file is reported as absent.
  EXPECT_TRUE(validate_tree(files).has_value());
}

TEST_F(SnapshotRepoTest, ByteOrderMarkBeforeAnySnapshotFileIsNotJson) {
  // Each file of the snapshot, the other gate's ACL included, from both sources.
  for (const std::string file : {"meta.json", "gates.json", "peserta.json", "acl/G1.json", "acl/G2.json"}) {
    SnapshotFiles files = render_snapshot(small_snapshot());
    // Puts the three bytes of the UTF-8 byte-order mark in front of content that is otherwise
    // valid. At the start of a file the mark is an error, although the same bytes around a
    // credential are stripped.
    files.set(file, "\xEF\xBB\xBF" + files.bytes(file));
    const std::string expected = file + " bukan JSON valid: parse error at line 1, column 1: syntax error while "
                                        "parsing value - byte-order mark before the JSON value";
    // Both validations run before the loop body starts. One expected text serves both, so the
    // message must not depend on where the file was read from.
    for (auto result : {validate_commit(files), validate_tree(files)}) {
      ASSERT_FALSE(result.has_value()) << file;
      EXPECT_EQ(result.error().category, "malformed") << file;
      EXPECT_EQ(result.error().message, expected);
    }
  }
}

// Snapshot files hold credentials, and parser errors tend to quote the text they stopped at. Each
// case plants a marker next to broken JSON and requires an error that tells the position but
// contains the marker neither in the message nor in the log.
TEST_F(SnapshotRepoTest, JsonErrorNeverQuotesTheFileContent) {
  struct Case {
    std::string file;    // read by the streaming reader (ACL, peserta) or whole (meta)
    std::string before;  // the injection goes in front of this text
    std::string injected;
    // A part of the injected text that must not come out again. It can be shorter than the
    // injection: SECRET covers both the planted key and the planted value in the first case.
    std::string secret;
    std::string position;  // expected in the message
  };
  const Case cases[] = {
      // A raw credential followed by broken syntax.
      {"acl/G1.json", "\"RFID-0002\"", "\"SECRET-CARD-99\": {\"participantId\": SECRETVALUE}, ", "SECRET", "line"},
      // A number too large for a double: the reader would quote it.
      {"acl/G1.json", "\"RFID-0002\"", "\"X\": {\"participantId\": 4242424242e999}, ", "4242424242", "number overflow at line "},
      {"peserta.json", "\"participants\"", "\"x\": [\n 4242424242e999],", "4242424242", ", column 15"},
      {"meta.json", "\"counts\"", "\"x\": 4242424242e999, ", "4242424242", "number overflow at line "},
  };
  for (const Case& c : cases) {
    SnapshotFiles files = render_snapshot(small_snapshot());
    std::string bytes = files.bytes(c.file);
    // The insertion needs a real position. If the rendered text changed and the anchor were gone,
    // find would return npos and insert would throw, so the test stops here with the file name
    // instead.
    ASSERT_NE(bytes.find(c.before), std::string::npos) << c.file;
    bytes.insert(bytes.find(c.before), c.injected);
    files.set(c.file, bytes);
    const auto mark = diagnostics_mark();
    auto result = validate_commit(files);
    ASSERT_FALSE(result.has_value()) << c.injected;
    const std::string& message = result.error().message;
    EXPECT_EQ(result.error().category, "malformed");
    EXPECT_EQ(message.rfind(c.file + " bukan JSON valid: ", 0), 0u) << message;
    // The position has to survive the removal of the quoted text. In the peserta case the number
    // stands on a new line after one blank and is 14 characters long, so it ends in column 15.
    EXPECT_NE(message.find(c.position), std::string::npos) << message;
    EXPECT_EQ(message.find(c.secret), std::string::npos) << message;
    // The message being clean is not enough, since other entries written during the validation
    // could carry the text. Entries of every level since the mark are searched.
    for (const auto& e : diagnostics_since(mark)) {
      EXPECT_EQ(e["message"].get<std::string>().find(c.secret), std::string::npos) << e["message"];
    }
  }
}

// Fixes which of several faults in one file is reported. The order follows rules of the validation
// and not the layout of the file, so the same faults give the same message however the file was
// written.
TEST_F(SnapshotRepoTest, FirstFailureOfTheFileWinsOverLaterFailures) {
  // A participant failure followed by a bad envelope: the envelope is checked first.
  SnapshotFiles files = render_snapshot(small_snapshot());
  // P1 has no name, which is a fault of its own, and it stands before schemaVersion in the text.
  // The mismatch of 9 against 1 must still be the error reported, so a participant's fault has to
  // be held back until the rest of the file is known.
  files.set("peserta.json",
            R"({"participants": [{"id": "P1"}], "revision": "rev-0001", "schemaVersion": 9})");
  auto result = validate_commit(files);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "peserta.json memakai schemaVersion 9 sedangkan meta.json 1.");

  // A participant failure followed by a syntax error: the file is not JSON.
  files.set("peserta.json", R"({"schemaVersion": 1, "revision": "rev-0001", "participants": [{"id": "P1"}, ]})");
  result = validate_commit(files);
  ASSERT_FALSE(result.has_value());
  // The participant without a name is met before the stray comma, but a file that does not parse
  // to its end is malformed as a whole. Reporting the participant's fault at once would give the
  // category participants here.
  EXPECT_EQ(result.error().category, "malformed");

  // The first failing ACL member in name order is reported, not in file order.
  files = render_snapshot(small_snapshot());
  std::string acl = files.bytes("acl/G1.json");
  // Both new entries are faulty in different ways, which makes the winner visible: ZZ-LAST names
  // an absent participant and comes first in the text, AA-FIRST has an unknown type and comes
  // first by name.
  acl.insert(acl.find("\"RFID-0001\""),
             R"("ZZ-LAST": {"participantId": "P9", "type": "rfid"}, "AA-FIRST": {"participantId": "P1", "type": "x"}, )");
  files.set("acl/G1.json", acl);
  result = validate_commit(files);
  ASSERT_FALSE(result.has_value());
  // This is AA-FIRST's fault. A check in file order would complain about P9 instead.
  EXPECT_EQ(result.error().message, "acl/G1.json memuat entri dengan type selain 'rfid' atau 'qr'.");
}

}  // namespace
}  // namespace gate::test
