#pragma once
// A pack of whole objects (no deltas) added to the clone's object store:
// the objects one fetch brings become one pack file beside the others, as a
// fetched pack does, and are read back later at the cost of one inflate
// each. Every object is compressed at zlib's fastest level (git's own level
// for loose objects); a delta search and zlib's default level, which
// libgit2 would spend on a pack of its making, cost several times that on
// the snapshot's large JSON files and save only disk space, which the
// compaction takes back.
//
// The pack streams through libgit2's indexer, which writes it to a
// temporary file, computes every object's id, writes the index and moves
// both into objects/pack only once they are complete (flushed to the disk
// when the transfer's flushes are on, transfer_fsync.hpp). A writer
// dropped before commit leaves nothing behind.
//
//   auto writer = FullPackWriter::start(odb, pack_dir, count, progress_cb, payload);
//   (*writer)->add(GIT_OBJECT_BLOB, data, size);   // exactly `count` times
//   (*writer)->commit(stats);
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <git2.h>
#include <zlib.h>

#include "platform/expected.hpp"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace gate {

class FullPackWriter {
 public:
  // A pack of `count` objects for the object database `odb` whose packs are
  // in `pack_dir`. `progress` (may be null) receives the indexer's reports;
  // a non-zero answer stops the writing.
  static Expected<std::unique_ptr<FullPackWriter>> start(git_odb* odb, const std::filesystem::path& pack_dir,
                                                         std::uint32_t count, git_indexer_progress_cb progress,
                                                         void* payload);
  ~FullPackWriter();
  FullPackWriter(const FullPackWriter&) = delete;
  FullPackWriter& operator=(const FullPackWriter&) = delete;

  // Appends one object (a commit, tree, blob or tag) as it is stored.
  Status add(git_object_t type, const void* data, std::size_t size);

  // After the last object: the trailer, the index, the files in place.
  // `stats` receives the indexer's last counts.
  Status commit(git_indexer_progress& stats);

 private:
  FullPackWriter() = default;
  Status feed(const void* bytes, std::size_t size);

  git_indexer* indexer_ = nullptr;
  EVP_MD_CTX* trailer_ = nullptr;
  z_stream zstream_{};
  bool zstream_ready_ = false;
  std::vector<unsigned char> out_;
  std::uint32_t remaining_ = 0;
  git_indexer_progress stats_{};
};

}  // namespace gate
