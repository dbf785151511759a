/*
 * Streams a git pack into libgit2's indexer: start sends the header, add one compressed entry per
 * object, commit the closing SHA-1. Bytes before that trailer pass through feed, which both hashes
 * and appends them, so the digest covers exactly what the indexer received. remaining_ counts down
 * from the number announced in the header and makes add and commit refuse a mismatch. After a
 * failed add the stream may end inside an entry, so the writer can only be dropped.
 */
#include "sync/full_pack_writer.hpp"

#include <openssl/evp.h>

#include <array>
#include <limits>

#include "sync/git_handles.hpp"

namespace gate {

namespace {

constexpr std::size_t kOutChunk = 256 * 1024;

// Shifts make the result independent of the host's byte order: 258 becomes 0, 0, 1, 2.
void put_be32(unsigned char* out, std::uint32_t value) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

}  // namespace

Expected<std::unique_ptr<FullPackWriter>> FullPackWriter::start(git_odb* odb, const std::filesystem::path& pack_dir,
                                                                std::uint32_t count, git_indexer_progress_cb progress,
                                                                void* payload) {
  // Owned from the first step, so an early return below releases whatever was already set up.
  std::unique_ptr<FullPackWriter> writer(new FullPackWriter());
  git_indexer_options options = GIT_INDEXER_OPTIONS_INIT;
  options.progress_cb = progress;
  options.progress_cb_payload = payload;
  if (git_indexer_new(&writer->indexer_, pack_dir.c_str(), 0, odb, &options) != 0) return fail(git_last_error_text());
  writer->trailer_ = EVP_MD_CTX_new();
  if (writer->trailer_ == nullptr || EVP_DigestInit_ex(writer->trailer_, EVP_sha1(), nullptr) != 1) {
    return fail("SHA-1 tidak tersedia");
  }
  if (deflateInit(&writer->zstream_, Z_BEST_SPEED) != Z_OK) return fail("zlib tidak dapat dipakai");
  // Set only after deflateInit succeeded: the destructor must not call deflateEnd on a stream that
  // was never initialised.
  writer->zstream_ready_ = true;
  writer->out_.resize(kOutChunk);
  writer->remaining_ = count;
  std::array<unsigned char, 12> header{'P', 'A', 'C', 'K'};
  put_be32(header.data() + 4, 2);
  put_be32(header.data() + 8, count);
  if (auto st = writer->feed(header.data(), header.size()); !st) return fail(st.error());
  return writer;
}

FullPackWriter::~FullPackWriter() {
  if (zstream_ready_) deflateEnd(&zstream_);
  // Both free functions accept null, which is what a start that failed early leaves here.
  EVP_MD_CTX_free(trailer_);
  git_indexer_free(indexer_);
}

Status FullPackWriter::feed(const void* bytes, std::size_t size) {
  if (EVP_DigestUpdate(trailer_, bytes, size) != 1) return fail("SHA-1 gagal");
  if (git_indexer_append(indexer_, bytes, size, &stats_) != 0) return fail(git_last_error_text());
  return {};
}

Status FullPackWriter::add(git_object_t type, const void* data, std::size_t size) {
  if (remaining_ == 0) return fail("pack sudah memuat semua objeknya");
  // zlib takes the input length as uInt; a larger size would be cut off by the cast below.
  if (size > std::numeric_limits<uInt>::max()) return fail("objek terlalu besar untuk pack");
  --remaining_;
  // The entry header: the type and the size, seven bits at a time.
  std::array<unsigned char, 16> header{};
  std::size_t n = 0;
  std::uint64_t rest = size >> 4;
  // The first byte holds the type and the low four bits of the size; the high bit marks that more
  // follows. A blob (type 3) of 300 bytes gives 0x3c with 18 left over, so the header is 0xbc
  // 0x12.
  unsigned char byte = static_cast<unsigned char>((static_cast<unsigned>(type) << 4) | (size & 0x0f));
  while (rest != 0) {
    header[n++] = byte | 0x80;
    byte = static_cast<unsigned char>(rest & 0x7f);
    rest >>= 7;
  }
  header[n++] = byte;
  if (auto st = feed(header.data(), n); !st) return st;

  // Gives each object a zlib stream of its own while reusing the allocated state.
  if (deflateReset(&zstream_) != Z_OK) return fail("zlib gagal");
  zstream_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  zstream_.avail_in = static_cast<uInt>(size);
  // One round fills at most out_, so a large object takes several; the loop ends when zlib reports
  // the end of the stream. An empty object still produces a short stream.
  for (;;) {
    zstream_.next_out = out_.data();
    zstream_.avail_out = static_cast<uInt>(out_.size());
    const int rc = deflate(&zstream_, Z_FINISH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return fail("zlib gagal");
    if (auto st = feed(out_.data(), out_.size() - zstream_.avail_out); !st) return st;
    if (rc == Z_STREAM_END) return {};
  }
}

Status FullPackWriter::commit(git_indexer_progress& stats) {
  if (remaining_ != 0) return fail("pack belum memuat semua objeknya");
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(trailer_, digest.data(), &length) != 1 || length != GIT_OID_RAWSZ) return fail("SHA-1 gagal");
  // Appended directly and not through feed, because the digest is already finalised and does not
  // cover itself.
  if (git_indexer_append(indexer_, digest.data(), length, &stats_) != 0) return fail(git_last_error_text());
  if (git_indexer_commit(indexer_, &stats_) != 0) return fail(git_last_error_text());
  stats = stats_;
  return {};
}

}  // namespace gate
