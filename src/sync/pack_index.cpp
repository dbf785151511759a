/*
 * Turns the bytes of an index file into a PackIndex whose ids and offsets share one position per
 * object. The file is read whole, and its size is settled against the object count before any
 * table is walked, so the loops need no bounds checks except for the 64-bit offsets. The first
 * mismatch ends the read with a text that starts with the file name.
 */
#include "sync/pack_index.hpp"

#include <cstring>
#include <string>

#include "platform/fs.hpp"

namespace gate {

namespace {

constexpr unsigned char kMagic[4] = {0xff, 't', 'O', 'c'};
constexpr std::size_t kHeaderBytes = 8 + 256 * 4;
constexpr std::size_t kLargestIndex = std::size_t{1} << 32;

std::uint32_t be32(const unsigned char* p) {
  // Widening before the shift keeps a first byte of 0x80 or more out of a signed int's sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

Expected<PackIndex> read_pack_index(const std::filesystem::path& path) {
  auto text = read_file(path, kLargestIndex);
  if (!text) return fail(path.filename().string() + ": " + text.error().message);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text->data());
  const std::size_t size = text->size();
  const auto refused = [&path](const char* what) { return fail(path.filename().string() + ": " + what); };
  if (size < kHeaderBytes + 40 || std::memcmp(bytes, kMagic, 4) != 0 || be32(bytes + 4) != 2) {
    return refused("bukan indeks pack versi 2");
  }
  const std::uint64_t count = be32(bytes + 8 + 255 * 4);
  // ids, CRCs and 31-bit offsets, then the two checksums.
  const std::uint64_t fixed = kHeaderBytes + count * (20 + 4 + 4) + 40;
  if (fixed > size) return refused("indeks pack terpotong");
  // What lies beyond the fixed part must be whole 8-byte offsets. With 2 objects the fixed part is
  // 1128 bytes: a 1136-byte file holds one large offset, and 1130 is refused.
  const std::uint64_t large_count = (size - fixed) / 8;
  if (fixed + large_count * 8 != size) return refused("ukuran indeks pack tidak cocok");

  PackIndex index;
  index.ids.resize(count);
  index.offsets.resize(count);
  const unsigned char* ids = bytes + kHeaderBytes;
  const unsigned char* small = ids + count * (20 + 4);
  const unsigned char* large = small + count * 4;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::memcpy(index.ids[i].id, ids + i * 20, 20);
    const std::uint32_t offset = be32(small + i * 4);
    if ((offset & 0x80000000u) == 0) {
      index.offsets[i] = offset;
      continue;
    }
    // 0x80000003 selects entry 3, so the table needs at least four.
    const std::uint64_t at = offset & 0x7fffffffu;
    if (at >= large_count) return refused("offset pack di luar tabel");
    index.offsets[i] = (std::uint64_t{be32(large + at * 8)} << 32) | be32(large + at * 8 + 4);
  }
  // Equal neighbours are refused too, so no id appears twice.
  for (std::uint64_t i = 1; i < count; ++i) {
    if (git_oid_cmp(&index.ids[i - 1], &index.ids[i]) >= 0) return refused("id objek indeks pack tidak berurutan");
  }
  std::memcpy(index.pack_checksum, bytes + size - 40, 20);
  return index;
}

}  // namespace gate
