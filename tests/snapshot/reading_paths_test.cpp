// Validation over the ways a snapshot reaches the station: a packed clone
// (as fetched), blobs whose stored content is not their id, and files whose
// records are not in id order; plus which failure is reported when several
// participants or members are bad.
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <git2.h>

#include "snapshot_test_support.hpp"

namespace gate::test {
namespace {

using nlohmann::json;

// The observable content of a validated snapshot, for comparing sources.
json summary(const ValidatedSnapshot& v, const std::vector<std::string>& probes) {
  // Texts are copied into strings the JSON owns, and lists keep their order, so comparing two
  // summaries also compares the order of members and participant ids.
  json out;
  out["revision"] = v.revision;
  out["members"] = std::vector<std::string>(v.members.begin(), v.members.end());
  out["acl_ids"] = std::vector<std::string>(v.acl.participant_ids().begin(), v.acl.participant_ids().end());
  out["sizes"] = {v.participants.size(), v.acl.size(), v.owners.size(), v.other_gates.size()};
  out["photos"] = {v.photos_available, v.photos_declared};
  // A key is added to the row only when its lookup finds something, so a probe found in one source
  // and missed in another makes the summaries differ. A probe missed everywhere leaves a null row.
  // Probes share the top level with the fixed keys, so none may be named like one of them.
  for (const std::string& p : probes) {
    json row;
    if (auto a = v.acl.find(p)) row["acl"] = std::string(a->participant_id);
    if (auto o = v.owners.find(p)) row["owner"] = std::string(*o);
    if (auto g = v.other_gates.find(p)) {
      row["gates"] = std::vector<std::string>(g->gates.begin(), g->gates.end());
      if (g->participant_id) row["other_pid"] = std::string(*g->participant_id);
    }
    // This lookup takes a participant id or an entity id, so one probe list can exercise both.
    if (auto q = v.participants.find_by_id_or_entity(p)) {
      row["participant"] = std::string(q->id);
      row["photo_available"] = q->photo_available;
    }
    out[p] = row;
  }
  return out;
}

TEST(SnapshotSources, PackedCloneReadsLikeLooseObjectsAndWorkingTree) {
  TempDir dir;
  GeneratedSpec g;
  g.participants = 1500;
  g.gates = 4;
  g.configured_acl = 1200;
  g.other_members = 300;
  g.photos = 200;
  g.photo_bytes = 700;  // similar photos: the pack stores most as deltas
  SnapshotSpec spec = generated_snapshot(g);
  // The photo is left out of the files while its participant stays, so 200 photos less this one
  // gives the 199 available ones expected below.
  spec.missing_photos = {"photos/P000007.jpg"};
  const SnapshotFiles files = render_snapshot(spec);
  const std::vector<std::string> probes = {"04A1000001F6", "QR-P000002-7c1e", "E000007", "P001500", "04A1001300F6"};

  SnapshotRepo loose = SnapshotRepo::init(dir / "loose");
  SnapshotRepo packed = SnapshotRepo::init(dir / "packed.git", true, ObjectStorage::Packed);
  // Two commits: the second snapshot's objects land in a second pack.
  SnapshotFiles first = files;
  // With identical files both commits would name the same tree, and the second would bring no new
  // blob or tree. One changed photo gives it both.
  first.set("photos/P000001.jpg", "an older photo");
  packed.commit(first);
  const std::string loose_commit = loose.commit(files);
  const std::string packed_commit = packed.commit(files);
  EXPECT_EQ(loose_commit.size(), 40u);
  std::size_t packs = 0;
  // Git keeps an index file beside each pack, so only the .pack extension is counted.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "packed.git" / "objects" / "pack")) {
    packs += entry.path().extension() == ".pack" ? 1 : 0;
  }
  // This guards the setup: with a single pack, the reads below would no longer cover objects
  // spread over several packs.
  EXPECT_EQ(packs, 2u);

  auto from_loose = open_commit_tree(loose.handle(), loose_commit);
  auto from_packed = open_commit_tree(packed.handle(), packed_commit);
  ASSERT_TRUE(from_loose && from_packed);
  // A blob entry yields its size, here the 700 bytes set as photo_bytes, and a path absent from
  // the tree yields nothing.
  EXPECT_EQ(from_packed->tree_blob_entry("photos/P000002.jpg"), 700u);
  EXPECT_EQ(from_packed->tree_blob_entry("photos/P000007.jpg"), std::nullopt);
  auto bytes = from_packed->read_bytes("acl/G02.json", kAclLimit);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->view(), files.bytes("acl/G02.json"));

  write_working_tree(files, dir / "tree");
  // The three sources hold the same files and are validated for the same gate, so a difference
  // between the results can only come from the way they are read.
  auto a = validate_snapshot(*from_loose, "G01", {1});
  auto b = validate_snapshot(*from_packed, "G01", {1});
  auto c = validate_snapshot(WorkingTreeSource(dir / "tree"), "G01", {1});
  ASSERT_TRUE(a.has_value()) << a.error().display();
  ASSERT_TRUE(b.has_value()) << b.error().display();
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(summary(*a, probes), summary(*b, probes));
  EXPECT_EQ(summary(*a, probes), summary(*c, probes));
  EXPECT_EQ(b->photos_available, 199u);
  // A missing photo does not fail the validation: the participant is kept and only marked as
  // having no photo.
  EXPECT_EQ(b->participants.find("P000007")->photo_available, false);
}

// The commit and its tree stay intact and only one loose object file is swapped, so the fault
// shows when gates.json is read and not when the commit is opened.
TEST_F(SnapshotRepoTest, BlobWhoseStoredContentIsNotItsIdIsRefused) {
  const SnapshotFiles files = render_snapshot(small_snapshot());
  const std::string commit = repo_.commit(files);
  // Replace the stored object of gates.json by another (valid) blob: the
  // content no longer hashes to the id the tree names.
  git_odb* odb = nullptr;
  ASSERT_EQ(git_repository_odb(&odb, repo_.handle()), 0);
  git_oid original;
  // Hashing without writing gives the id under which the commit already stored gates.json, and so
  // the file to overwrite.
  ASSERT_EQ(git_odb_hash(&original, files.bytes("gates.json").data(), files.bytes("gates.json").size(),
                         GIT_OBJECT_BLOB),
            0);
  std::string other_content = files.bytes("gates.json");
  // The new word is one byte longer, so the stored size differs as well as the hash.
  other_content.replace(other_content.find("Aula"), 4, "Dapur");
  git_oid other;
  // Writing through the object database produces a well-formed stored object, whose file can then
  // be copied byte for byte over the original.
  ASSERT_EQ(git_odb_write(&other, odb, other_content.data(), other_content.size(), GIT_OBJECT_BLOB), 0);
  git_odb_free(odb);
  // A loose object lies in a folder named by the first two hex digits of its id, in a file named
  // by the other 38.
  auto object_path = [this](const git_oid& id) {
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, &id);
    return dir_ / "repo" / ".git" / "objects" / std::string(hex, 2) / std::string(hex + 2);
  };
  std::ifstream in(object_path(other), std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened also reads as empty, so this catches an object that was not
  // stored loose at the computed path.
  ASSERT_FALSE(stored.empty());
  const auto target = object_path(original);
  // Git writes loose objects read-only, so without this an ordinary user could not open the file
  // for writing.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // commit is opened below.
  std::ofstream(target, std::ios::binary | std::ios::trunc) << stored;

  auto source = open_commit_tree(repo_.handle(), commit);
  ASSERT_TRUE(source);
  auto result = validate_snapshot(*source, "G1", {1});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().category, "io");
  EXPECT_EQ(result.error().message.rfind("gates.json tidak dapat dibaca: ", 0), 0u) << result.error().message;
  // The wording after the fixed prefix is left open; only this word must appear in it.
  EXPECT_NE(result.error().message.find("mismatch"), std::string::npos) << result.error().message;
}

TEST_F(SnapshotRepoTest, RecordsOutOfIdOrder) {
  SnapshotSpec spec = small_snapshot();
  // File order is now the reverse of id order, so a rule that goes by position gives a different
  // answer from one that goes by id.
  std::reverse(spec.participants.begin(), spec.participants.end());  // P3, P2, P1
  spec.participants[0].entity_id = "E1";  // P3 comes first in the file: it owns the entity id
  spec.participants[1].rfid.push_back("RFID-0001");  // P2 lists P1's card before P1 does
  spec.acls["G1"].entries.push_back({"RFID-0009", "P2", "rfid"});
  // The list is out of order and names P2 twice; the validated members are expected sorted and
  // without the repeat.
  spec.acls["G1"].members = std::vector<std::string>{"P2", "P1", "P2"};
  spec.gates.push_back(GateSpec{"G3", "A2", "Aula", "hall", "checkin_only", true, false});
  spec.acls["G3"] = AclSpec{{{"RFID-0003", "P3", "rfid"}, {"QR-0003", "P3", "qr"}}, std::vector<std::string>{}};
  // Both sources must give the same answers, so each check below runs once on a commit and once on
  // a working tree.
  for (const bool from_commit : {true, false}) {
    auto v = from_commit ? validate_commit(render_snapshot(spec)) : validate_tree(render_snapshot(spec));
    ASSERT_TRUE(v.has_value()) << v.error().display();
    EXPECT_EQ(v->members, (std::vector<std::string_view>{"P1", "P2"}));
    EXPECT_EQ(v->acl.participant_ids(), (std::vector<std::string_view>{"P1", "P2"}));
    const auto creds = v->acl.credentials_of("P2");
    // The card added to the gate's list above belongs to P2 beside the one P2 already had.
    ASSERT_EQ(creds.size(), 2u);
    EXPECT_EQ(creds[0].first, "RFID-0002");
    EXPECT_EQ(creds[1].first, "RFID-0009");
    // P1 has this card too, but P2 stands earlier in the file. The shared card is no error, and
    // the first to list it is its owner.
    EXPECT_EQ(v->owners.find("RFID-0001"), "P2");
    EXPECT_EQ(v->participants.find_by_id_or_entity("E1")->id, "P3");
    // Participants keep the order of the file, unlike the sorted members.
    EXPECT_EQ(v->participants.at(0).id, "P3");
    // Two other gates with one name: the label once.
    const auto other = v->other_gates.find("RFID-0003");
    ASSERT_TRUE(other);
    EXPECT_EQ(std::vector<std::string>(other->gates.begin(), other->gates.end()), std::vector<std::string>{"Aula"});
    EXPECT_EQ(v->other_gates.find("QR-0003")->gates.size(), 1u);
  }
}

// Most cases hold two defects and swap their order, so the message shows that the earlier one in
// the file wins, not the one whose kind is checked first.
TEST_F(SnapshotRepoTest, FirstBadParticipantOrMemberInFileOrder) {
  struct Case {
    const char* name;
    json participants;
    json members;
    std::string message;
  };
  const json p1 = {{"id", "P1"}, {"name", "Ani"}};
  const json p2 = {{"id", "P2"}, {"name", "Budi"}};
  const json p3 = {{"id", "P3"}, {"name", "Citra"}};
  // Lists of key and value pairs, as above, become JSON objects; a list of plain strings stays an
  // array.
  const json members = {"P1", "P2"};
  // The third case repeats P1 with a bad photo and expects the photo error, so a record's own
  // fields are checked before its id counts as a repeat. In the fourth, the number 7 and the text
  // " 7 " both become the id 7 and collide.
  const std::vector<Case> cases = {
      {"repeat_before_bad_name", {p1, p2, p1, {{"id", "P4"}}}, members,
       "peserta.json memuat id peserta duplikat: P1."},
      {"bad_name_before_repeat", {p1, {{"id", "P4"}}, p1}, members, "Peserta 'P4' tidak memuat name yang valid."},
      {"repeat_with_its_own_bad_photo", {p1, p2, {{"id", "P1"}, {"name", "Ani"}, {"photo", 5}}}, members,
       "Peserta 'P1' memuat photo yang bukan string."},
      {"repeat_as_number_id", {{{"id", 7}, {"name", "Tujuh"}}, p1, p2, {{"id", " 7 "}, {"name", "Tujuh"}}}, members,
       "peserta.json memuat id peserta duplikat: 7."},
      {"absent_member_before_bad_one", {p1, p2, p3}, {"P1", "P9", true},
       "acl/G1.json mencantumkan anggota P9 yang tidak ada di peserta.json."},
      {"bad_member_before_absent_one", {p1, p2, p3}, {"P1", json::object(), "P9"},
       "acl/G1.json memuat members dengan id tidak valid."},
  };
  for (const Case& c : cases) {
    // The files are rendered anew for each case, so edits do not carry over.
    SnapshotFiles files = render_snapshot(small_snapshot());
    files.edit_json("peserta.json", [&](json& j) { j["participants"] = c.participants; });
    files.edit_json("acl/G1.json", [&](json& j) {
      // Credentials are emptied because the cases replace the participants; an entry naming one
      // that is gone could otherwise raise an error of its own.
      j["credentials"] = json::object();
      j["members"] = c.members;
    });
    for (const bool from_commit : {true, false}) {
      auto result = from_commit ? validate_commit(files) : validate_tree(files);
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace gate::test
