// What a valid snapshot yields: the lookup tables, the JSON rules of the
// snapshot files and the diagnostics entries of a validation.
#include "snapshot_test_support.hpp"

namespace gate::test {
namespace {

using nlohmann::json;

// Builds one spec with awkward but legal data, validates it from a commit and then looks at each
// lookup table. The final part hands the snapshot over to a slot, so checks that read v have to
// stay above that move.
TEST_F(SnapshotRepoTest, TablesOfTheConfiguredGate) {
  SnapshotSpec spec = small_snapshot();
  // P3 also lists P1's card: the first participant in file order owns it.
  spec.participants[2].rfid.push_back("RFID-0001");
  // An ACL member of another gate that this gate does not list.
  spec.acls["G2"].entries.push_back({"QR-0001", "P1", "qr"});
  // P404 is not a participant, yet the snapshot stays valid: for other gates the participant id is
  // carried along without being resolved. The same reference in the configured gate's ACL is
  // refused.
  spec.acls["G2"].entries.push_back({"CARD-ONLY-G2", "P404", "rfid"});
  // The roster is given unsorted and with P2 twice. Validation must give back P1, P2, so both the
  // sorting and the removal of repeats are covered.
  spec.acls["G1"].members = std::vector<std::string>{"P2", "P1", "P2"};
  auto v = validate_commit(render_snapshot(spec));
  ASSERT_TRUE(v.has_value()) << v.error().display();

  EXPECT_EQ(v->gate.id, "G1");
  EXPECT_EQ(v->gate.name, "Gerbang Utama");
  EXPECT_TRUE(v->gate.qr_supported);
  EXPECT_EQ(v->generated_at, "2024-05-01T08:00:00Z");
  EXPECT_EQ(v->schema_version, 1u);
  EXPECT_EQ(v->members, (std::vector<std::string_view>{"P1", "P2"}));

  const auto p1 = v->participants.find("P1");
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->name, "Ani Lestari");
  EXPECT_EQ(p1->photo, "photos/P1.jpg");
  EXPECT_TRUE(p1->photo_available);
  EXPECT_EQ(p1->entity_id, "E1");
  // Lookups compare the id exactly. Blanks are not stripped from the search key, so a caller has
  // to normalize before asking.
  EXPECT_FALSE(v->participants.find(" P1"));
  EXPECT_EQ(v->participants.find_by_id_or_entity("E2")->id, "P2");
  EXPECT_EQ(v->participants.find_by_id_or_entity("P3")->id, "P3");
  EXPECT_FALSE(v->participants.find_by_id_or_entity("E3"));

  const auto qr = v->acl.find("QR-0001");
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->participant_id, "P1");
  EXPECT_EQ(qr->type, CredentialType::Qr);
  EXPECT_FALSE(v->acl.find("RFID-0003"));
  EXPECT_EQ(v->acl.participant_ids(), (std::vector<std::string_view>{"P1", "P2"}));
  EXPECT_TRUE(v->acl.binds("P2"));
  EXPECT_FALSE(v->acl.binds("P3"));
  const auto creds = v->acl.credentials_of("P1");
  // QR-0001 sorts before RFID-0001 as text, so the order expected below, rfid first, is not the
  // alphabetical order of the credentials.
  ASSERT_EQ(creds.size(), 2u);
  EXPECT_EQ(creds[0], (std::pair<std::string_view, CredentialType>{"RFID-0001", CredentialType::Rfid}));
  EXPECT_EQ(creds[1], (std::pair<std::string_view, CredentialType>{"QR-0001", CredentialType::Qr}));

  // Owners come from the credentials listed under participants, not from ACL files. RFID-0001 is
  // listed by P1 and P3 and stays with P1, while CARD-ONLY-G2 appears just in an ACL and so has no
  // owner.
  EXPECT_EQ(v->owners.find("RFID-0001"), "P1");
  EXPECT_EQ(v->owners.find("QR-0003"), "P3");
  EXPECT_FALSE(v->owners.find("CARD-ONLY-G2"));

  const auto other = v->other_gates.find("RFID-0003");
  ASSERT_TRUE(other);
  EXPECT_EQ(std::vector<std::string>(other->gates.begin(), other->gates.end()), std::vector<std::string>{"Aula"});
  EXPECT_EQ(other->participant_id, "P3");
  EXPECT_EQ(v->other_gates.find("CARD-ONLY-G2")->participant_id, "P404");
  // QR-0001 opens G1 as well as G2. Being in the configured gate's ACL does not remove a
  // credential from the table of other gates.
  EXPECT_TRUE(v->other_gates.find("QR-0001"));

  // Installing keeps the tables; readers holding the old snapshot keep theirs.
  ActiveSnapshotSlot slot;
  // Raised by hand so that the check after installing proves the flag is lowered, rather than
  // seeing a value that was false from the start.
  slot.suspicious = true;
  install_active_snapshot(slot, std::move(*v));
  EXPECT_FALSE(slot.suspicious);
  // A second holder taken before the slot is cleared. Its reads further down must still work once
  // the slot is empty.
  const auto held = slot.snapshot;
  EXPECT_EQ(held->participant_count(), 3u);
  EXPECT_EQ(held->acl_entry_count(), 3u);
  clear_active_snapshot(slot);
  EXPECT_FALSE(slot.snapshot);
  EXPECT_EQ(held->participants.find("P2")->name, "Budi Santoso");
  EXPECT_EQ(held->revision, "rev-0001");
}

TEST_F(SnapshotRepoTest, CredentialRulesOfThePart) {
  SnapshotSpec spec = small_snapshot();
  // Blank-padded duplicate of a configured-gate entry: one entry, counted once.
  spec.acls["G1"].entries.push_back({" RFID-0001 ", "P1", "rfid"});
  // The same in another gate: counted twice, never an error; no participant → none.
  spec.acls["G2"].entries.push_back({" RFID-0003", "P3", "rfid"});
  // An entry of another gate may leave its participant empty. It is still counted and still found
  // by credential, with the participant left unset.
  spec.acls["G2"].entries.push_back({"NO-OWNER", "", "rfid"});
  // An rfid array of a string, an empty string and a number: 3 counted, 1 indexed.
  spec.participants[1].rfid.clear();
  SnapshotFiles files = render_snapshot(spec);
  // The array mixes strings, a number and null, so it is written into the rendered JSON at P2's
  // place, index 1.
  files.edit_json("peserta.json", [](json& j) {
    j["participants"][1]["credentials"]["rfid"] = json::array({"RFID-0002", "", 7, nullptr});
  });
  files.edit_json("meta.json", [](json& j) {
    // The terms are P1, P2 and P3 in that order. P2's array has four elements but null is not
    // counted, which leaves 3 and makes the total 7.
    j["counts"]["credentials"] = 2 + 3 + 2;
    // G1 has RFID-0001, QR-0001 and RFID-0002, with the padded copy folded into the first. G2 has
    // RFID-0003, its padded copy and NO-OWNER, each counted separately.
    j["counts"]["aclEntries"] = 3 + 3;  // the blank-padded duplicate counts once here
  });
  auto v = validate_commit(files);
  ASSERT_TRUE(v.has_value()) << v.error().display();
  EXPECT_EQ(v->acl.size(), 3u);
  EXPECT_EQ(v->owners.find("RFID-0002"), "P2");
  EXPECT_FALSE(v->owners.find(""));
  EXPECT_FALSE(v->owners.find("7"));
  EXPECT_FALSE(v->other_gates.find("NO-OWNER")->participant_id);
}

TEST_F(SnapshotRepoTest, JsonRulesOfSnapshotFiles) {
  SnapshotFiles files = render_snapshot(small_snapshot());
  // A repeated name keeps its later value, at every level.
  std::string peserta = files.bytes("peserta.json");
  // A replace of length 0 is an insertion. The blank name and the numeric photo would each refuse
  // the snapshot if they counted, so success shows that the later name and photo won.
  peserta.replace(peserta.find("\"name\": \"Ani Lestari\""), 0, "\"name\": \"\", \"photo\": 5, ");
  files.set("peserta.json", peserta);
  std::string acl = files.bytes("acl/G1.json");
  acl.replace(acl.find("\"gateId\""), 0, "\"gateId\": \"G2\", \"members\": \"bad\", ");
  // The same rule one level down: the first RFID-0002 object has a bad type and no participant,
  // and the later object replaces it whole instead of being merged with it.
  acl.replace(acl.find("\"RFID-0002\": {"), 0, "\"RFID-0002\": {\"type\": \"bad\"}, ");
  files.set("acl/G1.json", acl);
  // Integers are told from floats by how they are written.
  files.edit_json("gates.json", [](json& j) { j["gates"][1]["id"] = 2; });
  files.edit_json("acl/G2.json", [](json& j) { j["gateId"] = 2; });
  files.remove("acl/G2.json");
  std::string g2 = render_snapshot(small_snapshot()).bytes("acl/G2.json");
  // Swaps the four characters of the quoted id for a bare 2, so gateId becomes an integer and has
  // to match the integer id set in gates.json.
  g2.replace(g2.find("\"G2\""), 4, "2");
  files.set("acl/2.json", g2);
  // The path is normalized before it is compared: the dot segment and the doubled slash drop out,
  // leaving acl/2.json, the name expected for gate 2. A path with a parent segment is refused
  // instead.
  files.edit_json("gates.json", [](json& j) { j["gates"][1]["aclFile"] = "./acl//2.json"; });
  auto v = validate_commit(files);
  ASSERT_TRUE(v.has_value()) << v.error().display();
  EXPECT_EQ(v->participants.find("P1")->name, "Ani Lestari");
  EXPECT_EQ(v->acl.find("RFID-0002")->type, CredentialType::Rfid);
  EXPECT_EQ(v->other_gates.find("RFID-0003")->gates[0], "Aula");

  // 2.0 is not an integer id.
  files.edit_json("gates.json", [](json& j) { j["gates"][1]["id"] = 2.0; });
  auto refused = validate_commit(files);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Gate ke-2 tidak memuat id yang valid.");
}

TEST_F(SnapshotRepoTest, InactiveGatesAndAbsentMembers) {
  SnapshotSpec spec = small_snapshot();
  // An inactive gate may lack the details an active one must have, such as aclFile, but it still
  // needs a unique id.
  spec.gates.push_back(GateSpec{"G3", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false});
  spec.acls["G1"].members.reset();
  spec.acls["G2"].entries.push_back({"QR-0003", "P3", "qr"});
  spec.gates[1].name.reset();
  const auto mark = diagnostics_mark();
  auto v = validate_commit(render_snapshot(spec));
  ASSERT_TRUE(v.has_value()) << v.error().display();
  EXPECT_TRUE(v->members.empty());
  // With no name in gates.json, the label shown for the gate is built from its id.
  EXPECT_EQ(v->other_gates.find("QR-0003")->gates[0], "Gate G2");
  bool roster_note = false;
  for (const auto& e : diagnostics_since(mark)) {
    if (e["message"] == "acl/G1.json tidak memuat members; roster gate ini kosong dari sumbernya.") {
      roster_note = true;
      EXPECT_EQ(e["level"], "info");
      EXPECT_EQ(e["source"], "acl/G1.json");
    }
  }
  // Without this flag the test would also pass when the note is never written, because the checks
  // inside the loop would not run.
  EXPECT_TRUE(roster_note);
}

TEST_F(SnapshotRepoTest, EmptyParticipantListFailsOnTheFirstAclMember) {
  SnapshotSpec spec = small_snapshot();
  spec.participants.clear();
  // Removing the roster leaves the credentials as the one place in G1's ACL that names P1. The
  // empty participant list is no failure in itself.
  spec.acls["G1"].members.reset();
  auto v = validate_commit(render_snapshot(spec));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "acl/G1.json merujuk peserta P1 yang tidak ada di peserta.json.");
}

TEST_F(SnapshotRepoTest, PhotosAvailabilityBySource) {
  SnapshotSpec spec = small_snapshot();
  spec.participants[2].photo = "photos/P3.jpg";
  spec.missing_photos = {"photos/P2.png"};
  SnapshotFiles files = render_snapshot(spec);
  files.set("photos/real.jpg", "JPEGDATA");
  // The target is relative to the link's own directory, so it points to photos/real.jpg.
  files.symlink("photos/P3.jpg", "real.jpg");
  files.make_directory("photos/P2.png");
  // A photo within the limit and one over it.
  files.set("photos/P1.jpg", std::string(16777216, 'x'));

  const auto mark = diagnostics_mark();
  auto from_commit = validate_commit(files);
  ASSERT_TRUE(from_commit.has_value()) << from_commit.error().display();
  // In a commit a symbolic link and a directory are not photos.
  EXPECT_TRUE(from_commit->participants.find("P1")->photo_available);
  EXPECT_FALSE(from_commit->participants.find("P2")->photo_available);
  EXPECT_FALSE(from_commit->participants.find("P3")->photo_available);
  EXPECT_EQ(from_commit->photos_available, 1u);
  bool warned = false;
  for (const auto& e : diagnostics_since(mark)) {
    const std::string message = e["message"];
    // The leading 2 stands for P2 and P3, out of three declared photos. An rfind from position 0
    // compared with 0 is a starts-with test.
    if (message.rfind("2 peserta mendeklarasikan foto yang tidak terbaca", 0) == 0) {
      warned = true;
      EXPECT_EQ(e["level"], "warn");
      EXPECT_EQ(e["source"], "peserta.json");
    }
  }
  EXPECT_TRUE(warned);

  // In a working tree a link to a regular file counts for validation.
  auto from_tree = validate_tree(files);
  ASSERT_TRUE(from_tree.has_value());
  EXPECT_TRUE(from_tree->participants.find("P3")->photo_available);
  EXPECT_FALSE(from_tree->participants.find("P2")->photo_available);

  // One byte over the limit of 16777216. An oversized photo only becomes unavailable, whereas an
  // oversized JSON file refuses the snapshot.
  files.set("photos/P1.jpg", std::string(16777217, 'x'));
  EXPECT_FALSE(validate_commit(files)->participants.find("P1")->photo_available);
  EXPECT_FALSE(validate_tree(files)->participants.find("P1")->photo_available);
}

TEST_F(SnapshotRepoTest, ValidationEntriesInOrder) {
  SnapshotFiles files = render_snapshot(small_snapshot());
  files.edit_json("meta.json", [](json& j) { j["counts"]["credentials"] = 9; });
  const auto mark = diagnostics_mark();
  auto v = validate_commit(files);
  ASSERT_FALSE(v.has_value());
  std::vector<std::string> reconciliations;
  std::string first;
  for (const auto& e : diagnostics_since(mark)) {
    const std::string message = e["message"];
    if (first.empty()) first = message;
    if (message.rfind("Rekonsiliasi ", 0) == 0) {
      reconciliations.push_back(message);
      EXPECT_EQ(e["source"], "meta.json");
      EXPECT_EQ(e["level"], "trace");
    }
  }
  EXPECT_EQ(first.rfind("Mulai validasi snapshot di git:", 0), 0u) << first;
  EXPECT_NE(first.find(" untuk gate 'G1' (skema didukung: [1])"), std::string::npos) << first;
  // Each trace is written before its comparison is judged, so the failing credentials line is
  // present. The check stops there, and no line for the ACL entries follows.
  EXPECT_EQ(reconciliations, (std::vector<std::string>{"Rekonsiliasi peserta: manifest=3 aktual=3",
                                                       "Rekonsiliasi gate: manifest=2 aktual=2",
                                                       "Rekonsiliasi foto terdeklarasi: manifest=2 aktual=2",
                                                       "Rekonsiliasi kredensial: manifest=9 aktual=5"}));
  EXPECT_EQ(v.error().message, "Jumlah kredensial tidak sesuai manifest: 5 != 9.");
}

TEST_F(SnapshotRepoTest, GatesAndManifestReader) {
  SnapshotSpec spec = small_snapshot();
  spec.gates.push_back(GateSpec{"G3", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false});
  SnapshotFiles files = render_snapshot(spec);
  files.edit_json("gates.json", [](json& j) {
    // Null is treated as absent, and the two flags have different defaults: qrSupported falls back
    // to false, showRoster to true. An explicit false is kept, as showAccommodation shows.
    j["gates"][0]["qrSupported"] = nullptr;
    j["gates"][0]["showRoster"] = nullptr;
    j["gates"][0]["showAccommodation"] = false;
    j["gates"][0]["location"] = "  Lobi  ";
    j["gates"][0]["code"] = "   ";
  });
  const std::string commit = repo_.commit(files);
  auto source = open_commit_tree(repo_.handle(), commit);
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->label(), "git:" + commit.substr(0, 12));
  auto read = read_gates_and_meta(*source, {1});
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->first.counts.participants, 3u);
  // Three gates are in the file, but G3 is inactive and left out of the result.
  ASSERT_EQ(read->second.size(), 2u);
  const GateRecord& g1 = read->second[0];
  EXPECT_FALSE(g1.qr_supported);
  EXPECT_TRUE(g1.show_roster);
  EXPECT_FALSE(g1.show_accommodation);
  EXPECT_EQ(g1.location, "Lobi");
  // A code made of blanks is trimmed to nothing and reported as absent, not as an empty string.
  EXPECT_FALSE(g1.code);
}

TEST_F(SnapshotRepoTest, CommitIdsThatCannotBeOpened) {
  auto bad = open_commit_tree(repo_.handle(), "not-a-commit");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().category, "io");
  EXPECT_EQ(bad.error().message.rfind("Commit tidak valid: ", 0), 0u);
  // Forty hex digits form a well-formed id, so this one passes the parsing that stops the first
  // case and fails later, when the object is looked up.
  auto absent = open_commit_tree(repo_.handle(), std::string(40, 'a'));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message.rfind("Tree commit tidak terbaca dari object database: ", 0), 0u);
}

TEST_F(SnapshotRepoTest, GeneratedSnapshotOfSomeSize) {
  GeneratedSpec g;
  g.participants = 3000;
  g.gates = 5;
  g.configured_acl = 2500;
  g.other_members = 400;
  g.photos = 300;
  auto v = validate_commit(render_snapshot(generated_snapshot(g)), "G01");
  ASSERT_TRUE(v.has_value()) << v.error().display();
  EXPECT_EQ(v->participants.size(), 3000u);
  EXPECT_EQ(v->acl.size(), 2500u);
  EXPECT_EQ(v->members.size(), 2500u);
  EXPECT_EQ(v->photos_available, 300u);
  EXPECT_EQ(v->owners.size(), 6000u);
  // Four gates besides G01 with 400 members each give 1600 separate credentials, so none of them
  // is shared between those gates.
  EXPECT_EQ(v->other_gates.size(), 1600u);
  EXPECT_EQ(v->acl.find("04A1002500F6")->participant_id, "P002500");
}

}  // namespace
}  // namespace gate::test
