// The gate roster and participant photos against a real snapshot working
// tree in the access-sync directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "decision_fixture.hpp"
#include "decision/roster.hpp"

namespace gate::test {
namespace {

using Roster = StationTest;

// Turns a roster into one string per entry, the id followed by "+" when a credential is bound and
// "-" when not, so P1 with a card becomes "P1+". Comparing the whole vector then checks order,
// duplicates and binding at once.
std::vector<std::string> ids_of(const std::vector<RosterEntry>& roster) {
  std::vector<std::string> ids;
  for (const auto& e : roster) ids.push_back(e.peserta_id + (e.card_bound ? "+" : "-"));
  return ids;
}

// Having no snapshot counts as success. The roster is an empty list, and the photo result holds a
// value that is itself empty, so both levels of the result are checked.
TEST_F(Roster, NoSnapshotGivesAnEmptyRosterAndNoPhoto) {
  auto roster = get_gate_roster(state_);
  ASSERT_TRUE(roster.has_value());
  EXPECT_TRUE((*roster)->empty());
  EXPECT_EQ(roster_to_json(**roster).dump(), "[]");
  auto photo = get_participant_photo(state_, "P1");
  ASSERT_TRUE(photo.has_value());
  EXPECT_FALSE(photo->has_value());
}

TEST_F(Roster, UnionOfAclAndMembersByBytesEachOnce) {
  install(decision_snapshot());
  auto roster = get_gate_roster(state_);
  ASSERT_TRUE(roster.has_value());
  // Members P1, P10, a1, B1; ACL-bound P1, P2, P6. Upper case before lower
  // case, P10 before P2; P1 (member with a credential) once and bound.
  EXPECT_EQ(ids_of(**roster), (std::vector<std::string>{"B1-", "P1+", "P10-", "P2+", "P6+", "a1-"}));
  // P1 stands at index 1 because B1 sorts before it. The last two fields of the entry are
  // photo_available and card_bound.
  const RosterEntry& p1 = (**roster)[1];
  EXPECT_EQ(p1, (RosterEntry{"P1", "Ani Lestari", "wilayah", "Ketua", "Bandung", "Hotel A", true, true}));
}

// Comparing the dumped text rather than parsed JSON pins the key order. It also shows that an
// absent optional is written as null and its key is not left out.
TEST_F(Roster, JsonKeysInOrderWithNulls) {
  const RosterEntry entry{"P2", "Budi", std::nullopt, std::nullopt, "Jakarta", std::nullopt, false, true};
  EXPECT_EQ(to_json(entry).dump(),
            R"({"peserta_id":"P2","name":"Budi","category":null,"position":null,"origin":"Jakarta",)"
            R"("accommodation":null,"photo_available":false,"card_bound":true})");
}

TEST_F(Roster, CachedPerSnapshotAndRebuiltForANewOne) {
  install(decision_snapshot());
  auto first = get_gate_roster(state_);
  auto again = get_gate_roster(state_);
  ASSERT_TRUE(first && again);
  // Compares addresses, not content: a second roster with equal entries would fail here.
  EXPECT_EQ(first->get(), again->get());

  SnapshotSpec next = decision_snapshot();
  next.revision = "rev-0002";
  // G1's member list shrinks to P10, so B1 and a1, which were on the roster only as members, drop
  // out. P1 is no longer a member either but stays through its credential, as P2 and P6 do.
  next.acls["G1"].members = std::vector<std::string>{"P10"};
  install(next);
  auto fresh = get_gate_roster(state_);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(ids_of(**fresh), (std::vector<std::string>{"P1+", "P10-", "P2+", "P6+"}));
  // The roster handed out before keeps its content.
  EXPECT_EQ((*first)->size(), 6u);

  // The lock is held only for this statement. The next call reads the same slot, so keeping a
  // named guard here would get in its way.
  clear_active_snapshot(*state_.snapshot->lock().value());
  auto cleared = get_gate_roster(state_);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE((*cleared)->empty());
}

// List and text are both asked for after each change of snapshot, in both orders, because asking
// for one must not leave the other stale.
TEST_F(Roster, JsonTextIsSharedPerSnapshotAndFollowsTheActiveOne) {
  auto empty = get_gate_roster_json(state_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(**empty, "[]");

  install(decision_snapshot());
  auto text = get_gate_roster_json(state_);
  auto again = get_gate_roster_json(state_);
  ASSERT_TRUE(text && again);
  EXPECT_EQ(text->get(), again->get());
  auto list = get_gate_roster(state_);
  ASSERT_TRUE(list.has_value());
  // The shared text has to match a fresh dump of the list byte for byte.
  EXPECT_EQ(**text, roster_to_json(**list).dump());

  // A new snapshot asked for as a list first must not be answered with the
  // text of the old one, and the other way round.
  SnapshotSpec next = decision_snapshot();
  next.revision = "rev-0002";
  next.acls["G1"].members = std::vector<std::string>{"P10"};
  install(next);
  auto fresh_list = get_gate_roster(state_);
  ASSERT_TRUE(fresh_list.has_value());
  auto fresh_text = get_gate_roster_json(state_);
  ASSERT_TRUE(fresh_text.has_value());
  EXPECT_EQ(**fresh_text, roster_to_json(**fresh_list).dump());
  // The comparison above would also hold if list and text were both stale. This one rules that
  // out, since B1 and a1 are gone from the new text.
  EXPECT_NE(**fresh_text, **text);

  install(decision_snapshot());
  auto third_text = get_gate_roster_json(state_);
  ASSERT_TRUE(third_text.has_value());
  // Compared by content, not by address: going back to an earlier snapshot may build the text
  // again.
  EXPECT_EQ(**third_text, **text);
  auto third_list = get_gate_roster(state_);
  ASSERT_TRUE(third_list.has_value());
  EXPECT_EQ(ids_of(**third_list), (std::vector<std::string>{"B1-", "P1+", "P10-", "P2+", "P6+", "a1-"}));
  // The text handed out before keeps its content.
  EXPECT_EQ(**fresh_text, roster_to_json(**fresh_list).dump());

  clear_active_snapshot(*state_.snapshot->lock().value());
  auto cleared = get_gate_roster_json(state_);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(**cleared, "[]");
}

// A poisoned slot is an error with a fixed text, unlike a missing snapshot, which gives an empty
// roster and no photo.
TEST_F(Roster, PoisonedSlotFailsBothCommands) {
  install(decision_snapshot());
  state_.snapshot->lock().value().poison();
  auto roster = get_gate_roster(state_);
  ASSERT_FALSE(roster.has_value());
  EXPECT_EQ(roster.error(), "poisoned lock: another task failed inside");
  auto text = get_gate_roster_json(state_);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "poisoned lock: another task failed inside");
  auto photo = get_participant_photo(state_, "P1");
  ASSERT_FALSE(photo.has_value());
  EXPECT_EQ(photo.error(), "poisoned lock: another task failed inside");
}

using Photo = StationTest;

TEST_F(Photo, DataUrlWithMediaTypeFromTheExtension) {
  install(decision_snapshot());
  // The expected bytes are read from the snapshot's own working tree. P2's upper-case extension
  // must still give image/png.
  const std::string jpg = read_text(tree() / "photos" / "P1.jpg");
  const std::string png = read_text(tree() / "photos" / "P2.PNG");
  auto p1 = get_participant_photo(state_, "P1");
  ASSERT_TRUE(p1.has_value());
  ASSERT_TRUE(p1->has_value());
  EXPECT_EQ(**p1, "data:image/jpeg;base64," + base64_encode(jpg));
  auto p2 = get_participant_photo(state_, "P2");
  ASSERT_TRUE(p2.has_value() && p2->has_value());
  EXPECT_EQ(**p2, "data:image/png;base64," + base64_encode(png));
}

// A photo that cannot be shown is a successful null, not an error. Ids match exactly: " P1" is not
// trimmed and "p1" is not folded to P1, although P1 does have a photo.
TEST_F(Photo, NullForEveryPhotoThatCannotBeShown) {
  install(decision_snapshot());
  std::filesystem::remove(tree() / "photos" / "P2.PNG");  // disappeared after validation
  for (const char* id : {" P1", "p1", "nobody", "P4" /* no photo */, "P3" /* declared, missing */, "P2"}) {
    auto photo = get_participant_photo(state_, id);
    ASSERT_TRUE(photo.has_value()) << id;
    EXPECT_FALSE(photo->has_value()) << id;
  }
}

TEST_F(Photo, SymbolicLinkInPlaceOfThePhotoIsRefused) {
  install(decision_snapshot());
  // The link's target exists, is readable and ends in .jpg, so the null result can only come from
  // the path being a link.
  write_text(dir_.path() / "secret.jpg", "secret");
  std::filesystem::remove(tree() / "photos" / "P1.jpg");
  std::filesystem::create_symlink(dir_.path() / "secret.jpg", tree() / "photos" / "P1.jpg");
  auto photo = get_participant_photo(state_, "P1");
  ASSERT_TRUE(photo.has_value());
  EXPECT_FALSE(photo->has_value());
}

TEST_F(Photo, MissingAccessSyncDirectoryFailsWithTheAccessorText) {
  // The snapshot is installed first, so P1's photo is known and only the missing directory can
  // make the call fail.
  install(decision_snapshot());
  *state_.sync_dir->lock().value() = std::nullopt;
  auto photo = get_participant_photo(state_, "P1");
  ASSERT_FALSE(photo.has_value());
  EXPECT_EQ(photo.error(), "Direktori access-sync belum siap.");
  // No photo to read: null before the directory is needed.
  auto none = get_participant_photo(state_, "P4");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(PhotoMediaType, ByExtensionIgnoringAsciiCase) {
  // Only the last dot of the final path component counts: "x.y.png" is a PNG, while the dot in the
  // directory name of "d.png/a" is ignored. A name that merely starts with a dot, such as ".png",
  // has no extension, and neither has "a."; both get the fallback type.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"photos/a.png", "image/png"},          {"photos/a.GIF", "image/gif"},
      {"photos/a.JPG", "image/jpeg"},         {"photos/a.JpEg", "image/jpeg"},
      {"photos/a.webp", "image/webp"},        {"photos/a.bmp", "application/octet-stream"},
      {"photos/a", "application/octet-stream"}, {"photos/.png", "application/octet-stream"},
      {"photos/x.y.png", "image/png"},        {"photos/a.", "application/octet-stream"},
      {"photos/d.png/a", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(photo_media_type(path), type) << path;
}

TEST(Base64, StandardAlphabetPaddedWithoutLineBreaks) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  // The 24 bits of fb ff bf split into the six-bit values 62, 63, 62, 63, which covers the two
  // non-alphanumeric characters of the standard alphabet.
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
  const std::string big(5'000'000, 'a');  // spans several encoding chunks
  const std::string encoded = base64_encode(big);
  // A chunk whose length is not a multiple of three would put padding in the middle and change the
  // size. Here 5,000,000 bytes give 1,666,667 groups, or 6,666,668 characters. The last group
  // holds two bytes, hence the single "=" at the end.
  EXPECT_EQ(encoded.size(), 4 * ((big.size() + 2) / 3));
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  EXPECT_EQ(encoded.substr(encoded.size() - 4), "YWE=");
}

}  // namespace
}  // namespace gate::test
