// Reading received packs and applying git's deltas: a delta's copies and
// inserts, and every fault refused rather than read past.
#include "sync/pack_entries.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/common/temp_dir.hpp"
#include "support/gitserver/process.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;

// Builds binary strings from numbers, so zero bytes and values above 127 such as 0x91 can stand
// beside characters.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(ApplyDelta, CopiesAndInsertsAndRefusesWhatLeavesItsBounds) {
  // Each digit equals its own offset, so a copied range can be read off the result: 4 bytes at 2
  // give "2345".
  const std::string base = "0123456789";
  // A delta starts with the base and result sizes, seven bits per byte, the top bit meaning that
  // more follows; a lone 0x8a therefore ends too early. An op with the top bit set copies from the
  // base, its lower bits telling which offset and size bytes follow: 0x91 has one of each. An op
  // from 1 to 127 inserts that many literal bytes. Copying 4 at offset 8 would reach 12 in a base
  // of 10. An absent result means the delta must be refused.
  const struct {
    const char* what;
    std::string delta;
    std::optional<std::string> result;
  } cases[] = {
      // sizes 10 -> 7: copy 4 bytes at 2, insert "xyz"
      {"copy then insert", bytes({10, 7, 0x91, 2, 4, 3, 'x', 'y', 'z'}), "2345xyz"},
      // sizes 10 -> 10: copy with no size byte and no offset: 0x10000, too long
      {"copy of 0x10000 bytes", bytes({10, 10, 0x80}), std::nullopt},
      {"copy past the base", bytes({10, 4, 0x91, 8, 4}), std::nullopt},
      {"copy past the result", bytes({10, 2, 0x91, 0, 4}), std::nullopt},
      {"insert past the delta", bytes({10, 3, 5, 'a'}), std::nullopt},
      {"reserved op 0", bytes({10, 1, 0}), std::nullopt},
      {"base of another size", bytes({9, 1, 1, 'a'}), std::nullopt},
      {"result shorter than said", bytes({10, 5, 1, 'a'}), std::nullopt},
      {"truncated header", bytes({0x8a}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = apply_delta(base, c.delta);
    if (c.result) {
      ASSERT_TRUE(out) << c.what << ": " << out.error();
      EXPECT_EQ(*out, *c.result) << c.what;
    } else {
      EXPECT_FALSE(out) << c.what;
    }
  }
}

TEST(ReadPackEntries, ReadsAPackOfGitsAndRefusesEveryFault) {
  test::TempDir dir;
  const fs::path repo = dir.path() / "r.git";
  test::run_checked({"git", "init", "-q", "--bare", repo.string()});
  // Two revisions of a file: the second is a delta of the first.
  std::string text;
  // The 200 lines make 1690 bytes, and the second revision adds only two, so a delta is far
  // smaller than a second full copy.
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + "\n";
  // The text reaches the shell as $0, which spares quoting its newlines. With --delta-base-offset
  // git names a delta's base by its position in the pack, the entry type looked for below.
  const std::string script = "cd '" + dir.path().string() + "' && git clone -q '" + repo.string() +
                             "' w 2>/dev/null; cd w && printf '%s' \"$0\" > f && git add f && "
                             "git -c user.name=t -c user.email=t@t commit -qm one && printf 'x\\n' >> f && "
                             "git -c user.name=t -c user.email=t@t commit -qam two && "
                             "git rev-list --objects HEAD | git pack-objects -q --stdout --delta-base-offset > ../p.pack";
  test::run_checked({"sh", "-c", script, text});
  std::ifstream in(dir.path() / "p.pack", std::ios::binary);
  const std::string pack((std::istreambuf_iterator<char>(in)), {});
  const auto span = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };

  auto entries = read_pack_entries(span(pack), 1 << 20);
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 6u);  // two commits, two trees, two blobs
  const PackEntry* delta = nullptr;
  for (const auto& e : *entries) {
    if (e.type == GIT_OBJECT_OFS_DELTA) delta = &e;
  }
  ASSERT_NE(delta, nullptr) << "git stores one revision of f as a delta";
  const PackEntry* base = nullptr;
  // The base is found by its offset within the same pack.
  for (const auto& e : *entries) {
    if (e.offset == delta->base_offset) base = &e;
  }
  ASSERT_NE(base, nullptr);
  auto applied = apply_delta(base->data, delta->data);
  ASSERT_TRUE(applied) << applied.error();
  // Git chooses which revision it stores whole, so both directions are accepted.
  EXPECT_TRUE((*applied == text && base->data == text + "x\n") || (*applied == text + "x\n" && base->data == text));

  std::string flipped = pack;
  flipped[pack.size() / 2] ^= 1;
  std::string version = pack;
  // Bytes 4 to 7 hold the version, high byte first, so byte 7 is its lowest.
  version[7] = 9;
  const struct {
    const char* what;
    std::string pack;
    std::uint64_t limit;
  } faults[] = {
      {"truncated", pack.substr(0, pack.size() - 30), 1 << 20},
      {"a byte changed", flipped, 1 << 20},
      {"bytes after the trailer", pack + "x", 1 << 20},
      {"unknown version", version, 1 << 20},
      {"not a pack", "PAKC" + pack.substr(4), 1 << 20},
      {"larger than allowed", pack, 100},
  };
  // The last case is the intact pack read successfully above; its limit of 100 lies below the 1690
  // bytes of text, so the limit alone causes the refusal.
  for (const auto& f : faults) EXPECT_FALSE(read_pack_entries(span(f.pack), f.limit)) << f.what;
}

}  // namespace
}  // namespace gate
