// The small shared rules: credential normalisation, path rules, identifier
// text, list joining, timestamps, photo reading, and the error entry.
#include <sys/stat.h>

#include "snapshot_test_support.hpp"

namespace gate::test {
namespace {

// Byte order marks go first and only from the very start, then blanks are trimmed and control
// characters removed. A mark behind a tab is therefore kept, as the second and third rows show.
TEST(NormalizeCredential, Table) {
  // Literals are split after a hex escape because the escape would otherwise swallow following hex
  // digits: "\x01A1" would be read as one escape.
  const std::pair<std::string, std::string> cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF 0042\r\n", "0042"},
      {"\t\xEF\xBB\xBF" "0042", "\xEF\xBB\xBF" "0042"},
      {"\t\xEF\xBB\xBF", "\xEF\xBB\xBF"},
      {"  04\x01" "A1\x7F" "B2\xC2\x85" "C3  ", "04A1B2C3"},
      {"\xC2\xA0" "card\xE3\x80\x80", "card"},  // Unicode blanks trimmed
      {"a b", "a b"},
      {"\xEF\xBB\xBF \r\n", ""},
      {"", ""},
      {"kartu\xC2\xA9", "kartu\xC2\xA9"},  // U+00A9 is not a control character
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_credential(in), out) << in;
}

TEST(RepositoryPath, Table) {
  struct Case {
    std::string path;
    std::string result;  // normalised path, or the message
    bool ok;
  };
  // Single dots and empty segments are dropped, but a parent segment is refused wherever it
  // stands, even in photos/a/.. which would not leave the repository. Absolute and drive paths get
  // the same message, before the folder is looked at. The folder name is case-sensitive, and the
  // folder alone is not enough.
  const Case cases[] = {
      {" photos/./P1.jpg ", "photos/P1.jpg", true},
      {"photos//sub/P1.jpg", "photos/sub/P1.jpg", true},
      {"./photos/P1.jpg", "photos/P1.jpg", true},
      {"photos/../P1.jpg", "Path foto mencoba keluar dari direktori repository.", false},
      {"photos/a/..", "Path foto mencoba keluar dari direktori repository.", false},
      {"/photos/P1.jpg", "Path foto mencoba keluar dari direktori repository.", false},
      {"C:/photos/P1.jpg", "Path foto mencoba keluar dari direktori repository.", false},
      {"photos/", "Path foto harus berada di dalam direktori photos/.", false},
      {"Photos/P1.jpg", "Path foto harus berada di dalam direktori photos/.", false},
      {"other/P1.jpg", "Path foto harus berada di dalam direktori photos/.", false},
      {"photos\\P1.jpg", "Path foto memuat pemisah path yang tidak diizinkan.", false},
      {"   ", "Path foto kosong.", false},
  };
  for (const Case& c : cases) {
    auto r = check_repository_path(c.path, "photos", "Path foto");
    // The check must stop the test on a mismatch, since the lines below read either the value or
    // the error.
    ASSERT_EQ(r.has_value(), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(*r, c.result);
    } else {
      EXPECT_EQ(r.error().category, "path");
      EXPECT_EQ(r.error().message, c.result);
    }
  }
}

TEST(JsonIdText, Table) {
  using nlohmann::json;
  // Integers become decimal text and strings are trimmed. The number 7.0 gives nothing although it
  // is whole, because it is parsed as a floating-point value, and a blank string gives nothing
  // either.
  const json values = json::parse(R"([-7, 7.0, "  P1 ", "   ", 12, true, null, [], {}])");
  EXPECT_EQ(json_id_text(&values[0]), "-7");
  EXPECT_EQ(json_id_text(&values[1]), std::nullopt);
  EXPECT_EQ(json_id_text(&values[2]), "P1");
  EXPECT_EQ(json_id_text(&values[3]), std::nullopt);
  EXPECT_EQ(json_id_text(&values[4]), "12");
  // From index 5 on come true, null, an array and an object, none of which is an id.
  for (std::size_t i = 5; i < values.size(); ++i) EXPECT_EQ(json_id_text(&values[i]), std::nullopt);
  EXPECT_EQ(json_id_text(static_cast<const json*>(nullptr)), std::nullopt);
}

TEST(JoinLimitedList, Table) {
  EXPECT_EQ(join_limited_list(std::vector<std::string>{}), "");
  EXPECT_EQ(join_limited_list(std::vector<std::string>{"a", "b"}), "a, b");
  std::vector<std::string> eleven;
  for (int i = 1; i <= 11; ++i) eleven.push_back("P" + std::to_string(i));
  // Ten items are shown and the rest are counted, so eleven leave one over.
  EXPECT_EQ(join_limited_list(eleven), "P1, P2, P3, P4, P5, P6, P7, P8, P9, P10, … (+1 lagi)");
  eleven.pop_back();
  // Exactly ten items fit, so no count is added.
  EXPECT_EQ(join_limited_list(eleven), "P1, P2, P3, P4, P5, P6, P7, P8, P9, P10");
}

TEST(DebugOptional, Table) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "None"},
      {"", "Some(\"\")"},
      {"Gate \"A\" \\ 1", "Some(\"Gate \\\"A\\\" \\\\ 1\")"},
      {"a\tb\rc\nd", "Some(\"a\\tb\\rc\\nd\")"},
      {std::string("x\0y", 3), "Some(\"x\\0y\")"},
      {"\x01\x1B\x1F\x7F", "Some(\"\\u{1}\\u{1b}\\u{1f}\\u{7f}\")"},
      {"\xC2\x80|\xC2\x9F", "Some(\"\\u{80}|\\u{9f}\")"},                           // C1 controls
      {"Gerbang \xC3\xA9 \xC2\xA0 \xE2\x9C\x93 '", "Some(\"Gerbang \xC3\xA9 \xC2\xA0 \xE2\x9C\x93 '\")"},  // as they are
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_optional(in), out) << out;
}

TEST(Rfc3339, Table) {
  // Lower-case t and z, a fraction, second 60 and a leap day in 2024 are accepted.
  for (const char* ok : {"2024-05-01T08:00:00Z", "2024-05-01T08:00:00.123+07:00", "2024-02-29t23:59:60z",
                         "2024-05-01T08:00:00-00:30"}) {
    EXPECT_TRUE(is_rfc3339(ok)) << ok;
  }
  // Each text has one defect, among them a missing offset, a blank at either end, 29 February in a
  // common year, missing seconds, an offset without its colon and a dot without digits.
  for (const char* bad : {"2024-05-01T08:00:00", " 2024-05-01T08:00:00Z", "2024-05-01T08:00:00Z ", "2023-02-29T00:00:00Z",
                          "2024-13-01T00:00:00Z", "2024-05-01", "2024-05-01T08:00Z", "2024-05-01T08:00:00+0700",
                          "2024-05-01T08:00:00.Z"}) {
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
  }
}

TEST(SnapshotErrorEntry, EachConstructionWritesOneEntryWithTheNotedFile) {
  // Entries are counted from this mark, so what earlier tests logged does not matter.
  const auto mark = diagnostics_mark();
  {
    SnapshotNoteScope note("acl/G7.json");
    SnapshotError error("acl", "acl/G7.json tidak memuat gateId.");
    // Copying must not log again: the two entries expected below belong to the two constructions.
    SnapshotError copy = error;
    EXPECT_EQ(copy.display(), "[acl] acl/G7.json tidak memuat gateId.");
  }
  // The note ended with the block above, so this error has no file and its source is null.
  SnapshotError unnoted("io", "x");
  const auto entries = diagnostics_since(mark);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["level"], "error");
  EXPECT_EQ(entries[0]["stage"], "validate");
  EXPECT_EQ(entries[0]["source"], "acl/G7.json");
  EXPECT_EQ(entries[0]["message"], "[acl] acl/G7.json tidak memuat gateId.");
  EXPECT_TRUE(entries[1]["source"].is_null());
}

TEST(ReadPhotoFile, OnlyRegularFilesInsideTheRoot) {
  TempDir dir;
  const auto root = dir.path() / "repository";
  write_text(root / "photos" / "P1.jpg", "JPEG");
  write_text(dir.path() / "outside.jpg", "SECRET");
  // The target is a regular file inside the root, so a refusal of this path is due to the link
  // itself.
  std::filesystem::create_symlink(root / "photos" / "P1.jpg", root / "photos" / "link.jpg");
  // This link stands in the middle of a path and leads to the folder above the root, where
  // outside.jpg lies.
  std::filesystem::create_symlink(dir.path(), root / "photos" / "escape");
  std::filesystem::create_directories(root / "photos" / "dir.jpg");
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that opened it
  // that way would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((root / "photos" / "fifo.jpg").c_str(), 0600), 0);

  EXPECT_EQ(read_photo_file(root, "photos/P1.jpg"), "JPEG");
  EXPECT_EQ(read_photo_file(root, " photos/./P1.jpg"), "JPEG");
  EXPECT_EQ(read_photo_file(root, "photos/link.jpg"), std::nullopt);
  EXPECT_EQ(read_photo_file(root, "photos/escape/outside.jpg"), std::nullopt);
  EXPECT_EQ(read_photo_file(root, "photos/dir.jpg"), std::nullopt);
  EXPECT_EQ(read_photo_file(root, "photos/fifo.jpg"), std::nullopt);
  EXPECT_EQ(read_photo_file(root, "photos/absent.jpg"), std::nullopt);
  // The size is 16 MiB plus one byte, and the file must be refused although it is regular and in
  // the right place.
  write_text(root / "photos" / "big.jpg", std::string(16777217, 'x'));
  EXPECT_EQ(read_photo_file(root, "photos/big.jpg"), std::nullopt);

  // A path outside photos/ returns nothing and leaves the path error entry.
  const auto mark = diagnostics_mark();
  EXPECT_EQ(read_photo_file(root, "other/P1.jpg"), std::nullopt);
  const auto entries = diagnostics_since(mark);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["message"], "[path] Path foto harus berada di dalam direktori photos/.");
}

TEST(WorkingTreeSource, PhotoAvailabilityAndTraceEntry) {
  TempDir dir;
  write_text(dir.path() / "photos" / "P1.jpg", "JPEG");
  write_text(dir.path() / "meta.json", "{\"a\": 1}");
  std::filesystem::create_directories(dir.path() / "photos" / "D.jpg");
  // The link's target does not exist, so the name is present in the folder but there is no photo
  // behind it.
  std::filesystem::create_symlink(dir.path() / "photos" / "gone.jpg", dir.path() / "photos" / "dangling.jpg");
  const WorkingTreeSource source(dir.path());
  EXPECT_TRUE(source.photo_available("photos/P1.jpg"));
  EXPECT_FALSE(source.photo_available("photos/D.jpg"));
  EXPECT_FALSE(source.photo_available("photos/dangling.jpg"));
  // The file exists and is regular, but it does not lie under photos/.
  EXPECT_FALSE(source.photo_available("meta.json"));
  EXPECT_EQ(source.label(), dir.path().string());

  // The mark is taken after the photo checks, so only the read below is counted.
  const auto mark = diagnostics_mark();
  auto value = source.read_json("meta.json", 100);
  ASSERT_TRUE(value.has_value());
  const auto entries = diagnostics_since(mark);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["level"], "trace");
  EXPECT_EQ(entries[0]["source"], "meta.json");
  const std::string message = entries[0]["message"];
  // The text {"a": 1} is 8 bytes long. What follows the word parse is not compared.
  EXPECT_EQ(message.rfind("Dibaca dari " + (dir.path() / "meta.json").string() + " — 8 byte, parse ", 0), 0u)
      << message;
}

}  // namespace
}  // namespace gate::test
