// The content hash of a snapshot commit and the canonical JSON of meta.json,
// checked against values worked out outside this code (the git command for
// the tree ids, a separate script for the digest).
#include "sync/content_hash.hpp"

#include <gtest/gtest.h>

#include "pass_fixture.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;

// meta.json with nested objects, a name that sorts by bytes ("Zulu" first),
// non-ASCII text, control characters, floats, integers beyond 2^63 and
// beyond 2^64, and a nested generatedAt that stays.
constexpr const char* kMeta = R"({
  "schemaVersion": 1,
  "revision": "rev-\u00fc",
  "generatedAt": "2024-05-01T08:00:00Z",
  "Zulu": "x",
  "event": {
    "name": "Muktamar Ümat",
    "zeta": [1, 2.5, {"generatedAt": "nested stays", "b": true, "a": null}],
    "alpha": "tab\there\u0001"
  },
  "counts": {"participants": 18446744073709551615, "gates": 2},
  "big": 123456789012345678901234567890,
  "neg": -9223372036854775808,
  "ratio": 0.1,
  "small": 1e-7,
  "huge": 1.5e300,
  "whole": 100.0
}
)";

constexpr const char* kCanonical =
    R"({"Zulu":"x","big":1.2345678901234568e29,"counts":{"gates":2,"participants":18446744073709551615},)"
    R"("event":{"alpha":"tab\there\u0001","name":"Muktamar Ümat","zeta":[1,2.5,{"a":null,"b":true,)"
    R"("generatedAt":"nested stays"}]},"huge":1.5e300,"neg":-9223372036854775808,"ratio":0.1,"revision":"rev-ü",)"
    R"("schemaVersion":1,"small":1e-7,"whole":100.0})";

test::SnapshotFiles hand_worked_tree() {
  test::SnapshotFiles files;
  files.set("acl/G1.json", R"({"gateId": "G1", "entries": []})");
  files.set("gates.json", R"({"gates": []})");
  files.set("peserta.json", R"({"participants": []})");
  files.set("meta.json", kMeta);
  return files;
}

TEST(ContentHash, MatchesTheDigestWorkedOutByHand) {
  auto canonical = canonical_meta_json(kMeta);
  ASSERT_TRUE(canonical) << canonical.error();
  EXPECT_EQ(*canonical, kCanonical);

  // Root entries acl (tree 8160c547…), gates.json, meta.json, peserta.json:
  // names, NUL, raw ids or the canonical meta.json, line feed, hashed.
  test::TempDir dir;
  auto repo = test::SnapshotRepo::init(dir / "repo", true);
  const std::string commit = repo.commit(hand_worked_tree());
  auto hash = snapshot_content_hash(repo.handle(), commit);
  ASSERT_TRUE(hash) << hash.error().display();
  EXPECT_EQ(*hash, "755c9fcbc3a88adbaa9a81294348e494b9f334e7bfa11f8352f1cba478771ab6");
}

TEST(ContentHash, CanonicalJsonRules) {
  struct Case {
    const char* input;
    const char* canonical;
  };
  const Case cases[] = {
      {R"({ "b" : 1, "a" : [ 2 , 3 ] })", R"({"a":[2,3],"b":1})"},
      {R"({"a": 1, "a": 2})", R"({"a":2})"},  // a repeated name keeps its later value
      {R"({"generatedAt": "x", "g": {"generatedAt": "y"}})", R"({"g":{"generatedAt":"y"}})"},
      {R"([{"generatedAt": 1}])", R"([{"generatedAt":1}])"},  // only a top-level object loses it
      {"\"\\u001f\\u007f\\/\\\"\\\\\\b\\f\\n\\r\\t\"", "\"\\u001f\x7f/\\\"\\\\\\b\\f\\n\\r\\t\""},
      {R"({"é": 1, "z": 2, "Z": 3})", R"({"Z":3,"z":2,"é":1})"},
      {"[1.0, -2.5, 1e2, 0.001234, 1e16, 1.23e-6, 1.23e-5, -0.0, 5e-324]",
       "[1.0,-2.5,100.0,0.001234,1e16,1.23e-6,0.0000123,-0.0,5e-324]"},
      {"[1234567890123456.0, 12345678901234567.0, 18446744073709551616]",
       "[1234567890123456.0,1.2345678901234568e16,1.8446744073709552e19]"},
      {"[9007199254740993, -1, 0]", "[9007199254740993,-1,0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto out = canonical_meta_json(c.input);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, c.canonical);
  }
  for (const char* bad : {"{\"a\": }", "[1e400]", "{\"a\": 1} x"}) {
    SCOPED_TRACE(bad);
    auto out = canonical_meta_json(bad);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("meta.json tidak dapat diurai: ")) << out.error();
  }
}

TEST(ContentHash, CoversTheContentButNotGeneratedAtOrTheLayoutOfMeta) {
  test::TempDir dir;
  auto repo = test::SnapshotRepo::init(dir / "repo", true);
  const auto hash_of = [&](const test::SnapshotFiles& files) {
    auto hash = snapshot_content_hash(repo.handle(), repo.commit(files));
    EXPECT_TRUE(hash);
    return hash ? *hash : std::string();
  };
  const test::SnapshotFiles base = test::small_files();
  const std::string h = hash_of(base);
  EXPECT_EQ(h.size(), 64u);

  test::SnapshotFiles relaid = base;  // members reordered and re-indented
  relaid.edit_json("meta.json", [](nlohmann::json&) {});
  ASSERT_NE(relaid.bytes("meta.json"), base.bytes("meta.json"));
  EXPECT_EQ(hash_of(relaid), h);

  test::SnapshotFiles regenerated = base;
  regenerated.edit_json("meta.json", [](nlohmann::json& j) { j["generatedAt"] = "2030-01-01T00:00:00Z"; });
  EXPECT_EQ(hash_of(regenerated), h);

  test::SnapshotFiles recounted = base;
  recounted.edit_json("meta.json", [](nlohmann::json& j) { j["counts"]["gates"] = 3; });
  EXPECT_NE(hash_of(recounted), h);

  test::SnapshotFiles acl = base;  // a file below the root, reached through its tree id
  acl.edit_json("acl/G1.json", [](nlohmann::json&) {});  // re-written: other bytes
  EXPECT_NE(hash_of(acl), h);

  auto missing = snapshot_content_hash(repo.handle(), std::string(40, '0'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().category, "manifest");
  EXPECT_TRUE(missing.error().message.starts_with("Tree commit tidak terbaca: ")) << missing.error().message;
  auto invalid = snapshot_content_hash(repo.handle(), "xyz");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message.starts_with("Commit tidak valid: ")) << invalid.error().message;
}

}  // namespace
}  // namespace gate
