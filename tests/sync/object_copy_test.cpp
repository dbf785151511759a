// The copy of a source's object files into a new clone: only the files git
// names, their sizes summed for the free-space reserve, and a copy that
// fails or is cancelled leaves nothing behind.
#include "sync/object_copy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "object_junk.hpp"
#include "support/common/special_files.hpp"
#include "support/common/temp_dir.hpp"
#include "sync/progress.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;

class ObjectCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ensure_libgit2();
    test::commit_packed_and_loose(source);
    objects = source / "objects";
    named = test::files_below(objects);
    junk = test::add_object_junk(objects, 1 << 20);
  }
  void TearDown() override { sync_cancel_flag().store(false); }

  test::TempDir dir;
  fs::path source = dir / "source.git";
  fs::path objects;
  std::vector<fs::path> named;  // what git wrote
  std::vector<fs::path> junk;
};

TEST_F(ObjectCopy, OnlyTheFilesGitNamesAreListedAndCopied) {
  ASSERT_TRUE(std::any_of(named.begin(), named.end(), [](const fs::path& p) { return p.extension() == ".pack"; }));
  ASSERT_TRUE(std::any_of(named.begin(), named.end(), [](const fs::path& p) { return !p.has_extension(); }))
      << "loose objects";
  auto listed = list_object_files(objects);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<fs::path> files = listed->files;
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, named);
  std::uint64_t bytes = 0;
  for (const auto& f : named) bytes += fs::file_size(objects / f);
  EXPECT_EQ(listed->bytes, bytes);

  const fs::path to = dir / "clone" / "objects";
  fs::create_directories(to / "pack");
  ASSERT_TRUE(copy_object_files(*listed, to));
  EXPECT_EQ(test::files_below(to), named);
  for (const auto& f : named) {
    EXPECT_EQ(test::read_text(to / f), test::read_text(objects / f)) << f;
    EXPECT_EQ(test::file_mode(to / f) & 077, 0u) << f;
  }
}

// A file swapped for a FIFO after the listing (never waited on), or the
// operator's cancel: the copy stops and what it made is gone.
TEST_F(ObjectCopy, ACopyThatFailsLeavesNothingBehind) {
  auto listed = list_object_files(objects);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_GE(listed->files.size(), 3u);
  const fs::path last = listed->files.back();
  const struct {
    std::string name;
    std::function<void()> spoil;
    std::string text;
  } cases[] = {
      {"fifo",
       [&] {
         fs::remove(objects / last);
         test::make_fifo(objects / last);
       },
       "Objek " + last.string() + " gagal disalin: bukan berkas biasa"},
      {"cancel", [] { sync_cancel_flag().store(true); },
       "Objek " + listed->files.front().string() + " gagal disalin: transfer dibatalkan oleh operator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path to = dir / ("clone-" + c.name) / "objects";
    fs::create_directories(to / "pack");
    fs::create_directories(to / "info");
    c.spoil();
    auto copied = copy_object_files(*listed, to);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), c.text);
    std::vector<fs::path> left;
    for (const auto& e : fs::recursive_directory_iterator(to)) left.push_back(fs::relative(e.path(), to));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<fs::path>{"info", "pack"})) << "only what was there before";
  }
}

TEST(ObjectCopyRoom, RefusedWhenTheCopyWouldBreakTheReserve) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const struct {
    std::uint64_t bytes;
    std::optional<std::uint64_t> available;
    std::uint64_t reserve;
    bool fits;
  } cases[] = {
      {600 * kMiB, 1112 * kMiB, 512 * kMiB, true},       // exactly the reserve left
      {600 * kMiB, 1112 * kMiB - 1, 512 * kMiB, false},  // a byte short
      {0, 100 * kMiB, 512 * kMiB, false},                // below the reserve already
      {3072 * kMiB, std::nullopt, 512 * kMiB, true},     // the file system cannot be asked
  };
  for (const auto& c : cases) {
    const auto room = check_copy_room("disk /media/stick/access-sync.git", c.bytes, c.available, c.reserve);
    EXPECT_EQ(room.has_value(), c.fits) << c.bytes << " " << c.available.value_or(0);
  }
  EXPECT_EQ(check_copy_room("disk /media/stick/access-sync.git", 3072 * kMiB, 1800 * kMiB, 512 * kMiB).error(),
            "Objek dari disk /media/stick/access-sync.git berukuran 3072 MiB, sedangkan ruang disk tersisa 1800 MiB "
            "dan 512 MiB harus tetap kosong; penyalinan ditolak.");
}

}  // namespace
}  // namespace gate
