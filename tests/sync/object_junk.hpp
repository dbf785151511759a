#pragma once
// Sources whose objects folder holds more than git's objects: a repository
// with a pack and loose objects, and files beside them that git never names
// (a large stray file, temporary files, a pack's keep, bitmap and promisor
// marks, half packs, the commit graph, odd names in a fan-out folder).
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/common/temp_dir.hpp"
#include "support/git/snapshot_builder.hpp"

namespace gate::test {

// A bare repository at `path` with two revisions on main: the first stored
// in a pack, the second as loose objects. Returns the second commit.
inline std::string commit_packed_and_loose(const std::filesystem::path& path) {
  {
    auto packed = SnapshotRepo::init(path, /*bare=*/true, ObjectStorage::Packed);
    packed.commit(render_snapshot(small_snapshot()));
    git_repository_set_head(packed.handle(), "refs/heads/main");
  }
  auto loose = SnapshotRepo::open(path, ObjectStorage::Loose);
  SnapshotSpec next = small_snapshot();
  next.revision = "rev-0002";
  return loose.commit(render_snapshot(next));
}

// The regular files below `dir`, relative to it, sorted.
inline std::vector<std::filesystem::path> files_below(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), dir));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Writes files git never names into the objects folder `objects`, among
// them one of `stray_bytes`; returns them, relative to `objects`.
inline std::vector<std::filesystem::path> add_object_junk(const std::filesystem::path& objects,
                                                          std::uint64_t stray_bytes) {
  std::vector<std::filesystem::path> junk = {
      "stray.bin",
      "pack/tmp_pack_a1b2c3",
      "pack/pack-" + std::string(40, 'e') + ".pack",  // no index
      "pack/pack-" + std::string(40, 'f') + ".idx",   // no pack
      "pack/multi-pack-index",
      "info/commit-graph",
      "info/packs",
      "ab/tmp_obj_Q1w2e3",
      "zz/" + std::string(38, '0'),
      "AB/" + std::string(38, '1'),
  };
  for (const auto& e : std::filesystem::directory_iterator(objects / "pack")) {
    if (e.path().extension() != ".pack") continue;
    for (const char* mark : {".keep", ".bitmap", ".promisor", ".mtimes"}) {
      auto name = e.path().filename();
      junk.push_back(std::filesystem::path("pack") / name.replace_extension(mark));
    }
  }
  for (const auto& name : junk) write_text(objects / name, "not an object\n");
  std::filesystem::resize_file(objects / "stray.bin", stray_bytes);
  return junk;
}

// A source made by commit_packed_and_loose, with junk beside its objects
// (a stray file of 1 MiB among them).
struct JunkedSource {
  std::string head;                          // the commit main names
  std::vector<std::filesystem::path> named;  // git's object files, relative to objects/
  std::uint64_t bytes = 0;                   // their sizes summed
};

inline JunkedSource junked_source(const std::filesystem::path& path) {
  JunkedSource out;
  out.head = commit_packed_and_loose(path);
  out.named = files_below(path / "objects");
  for (const auto& f : out.named) out.bytes += std::filesystem::file_size(path / "objects" / f);
  add_object_junk(path / "objects", 1 << 20);
  return out;
}

}  // namespace gate::test
