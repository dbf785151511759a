/*
 * Takes a git pack held in memory apart into its entries and, separately, rebuilds an object from
 * a delta and its base. Reading checks the frame and checksum first, then walks the entries front
 * to back, inflating each one. Delta entries come back unresolved, with their instructions as data
 * and the base named by offset or id; the caller finds the base and passes both to apply_delta.
 * Malformed input ends either call with an error and no partial result.
 */
#include "sync/pack_entries.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>

namespace gate {

namespace {

// The signature "PACK", the version and the entry count, four bytes each; the trailer is the SHA-1
// of everything before it.
constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kTrailerBytes = 20;

std::uint32_t be32(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// One zlib stream serves the whole pack and is reset for each entry, which saves setting up its
// state every time. It is ended only if it was initialised.
struct Inflater {
  z_stream z{};
  bool ready = false;
  Inflater() { ready = inflateInit(&z) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

bool pack_checksum_matches(std::span<const unsigned char> pack) {
  // The pack must be at least as long as the trailer or this wraps; read_pack_entries tests the
  // length before calling.
  const std::size_t body = pack.size() - kTrailerBytes;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), pack.data(), body) != 1 || EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
    return false;
  }
  return length == kTrailerBytes && std::memcmp(digest.data(), pack.data() + body, kTrailerBytes) == 0;
}

// A delta's size field: 7 bits at a time, least significant first.
bool delta_size(std::string_view delta, std::size_t& at, std::uint64_t& size) {
  size = 0;
  // The bytes 0x90 0x02 give 16 + (2 << 7) = 272. A tenth byte that still announces another one
  // ends the loop and the field is refused.
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (at >= delta.size()) return false;
    const auto byte = static_cast<unsigned char>(delta[at++]);
    size |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

Expected<std::vector<PackEntry>> read_pack_entries(std::span<const unsigned char> pack,
                                                   std::uint64_t max_inflated_bytes) {
  if (pack.size() < kHeaderBytes + kTrailerBytes || std::memcmp(pack.data(), "PACK", 4) != 0) {
    return fail("bukan pack");
  }
  const std::uint32_t version = be32(pack.data() + 4);
  if (version != 2 && version != 3) return fail("versi pack " + std::to_string(version) + " tidak dikenal");
  const std::uint32_t count = be32(pack.data() + 8);
  if (!pack_checksum_matches(pack)) return fail("checksum pack tidak cocok");

  Inflater inflater;
  if (!inflater.ready) return fail("zlib tidak dapat dipakai");
  const std::size_t end = pack.size() - kTrailerBytes;
  std::vector<PackEntry> entries;
  // The count is only the header's claim, so the reservation is capped by what the pack's length
  // could hold.
  entries.reserve(std::min<std::size_t>(count, end / 2));
  std::uint64_t inflated = 0;
  std::size_t at = kHeaderBytes;
  for (std::uint32_t i = 0; i < count; ++i) {
    PackEntry entry;
    entry.offset = at;
    if (at >= end) return fail("pack terpotong");
    unsigned char byte = pack[at++];
    // The first byte holds a continuation bit, three type bits and the lowest four size bits. For
    // 0x95 0x0a that is type 1, a commit, with size 5 + (10 << 4) = 165.
    const unsigned type = (byte >> 4) & 7;
    std::uint64_t size = byte & 0x0f;
    for (unsigned shift = 4; (byte & 0x80) != 0; shift += 7) {
      // The last shift let through is 53, which keeps the size below 2^60, so neither the shift
      // nor the spare byte added later can overflow.
      if (at >= end || shift > 57) return fail("kepala entri pack rusak");
      byte = pack[at++];
      size |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    }
    switch (type) {
      case GIT_OBJECT_COMMIT:
      case GIT_OBJECT_TREE:
      case GIT_OBJECT_BLOB:
      case GIT_OBJECT_TAG:
        entry.type = static_cast<git_object_t>(type);
        break;
      case GIT_OBJECT_OFS_DELTA: {
        entry.type = GIT_OBJECT_OFS_DELTA;
        if (at >= end) return fail("pack terpotong");
        byte = pack[at++];
        std::uint64_t distance = byte & 0x7f;
        while ((byte & 0x80) != 0) {
          if (at >= end || distance > (std::numeric_limits<std::uint64_t>::max() >> 8)) return fail("jarak delta rusak");
          byte = pack[at++];
          // The added 1 gives each length its own range: one byte ends at 127, and 0x80 0x00 means
          // 128 instead of a second form of 0. The limit above keeps the shift within 64 bits.
          distance = ((distance + 1) << 7) | (byte & 0x7f);
        }
        // A distance of 0 would make the entry its own base, and one beyond the offset would wrap
        // the subtraction.
        if (distance == 0 || distance > entry.offset) return fail("jarak delta di luar pack");
        entry.base_offset = entry.offset - distance;
        break;
      }
      case GIT_OBJECT_REF_DELTA:
        entry.type = GIT_OBJECT_REF_DELTA;
        if (end - at < GIT_OID_RAWSZ) return fail("pack terpotong");
        git_oid_fromraw(&entry.base_id, pack.data() + at);
        at += GIT_OID_RAWSZ;
        break;
      default:
        return fail("jenis entri pack " + std::to_string(type) + " tidak dikenal");
    }
    // Tested before the buffer is allocated, so a declared size cannot claim memory past the
    // limit. `inflated` never exceeds the limit, so the subtraction cannot wrap: with a limit of
    // 100 and 70 used, 30 pass and 31 fail.
    if (size > max_inflated_bytes - inflated) return fail("isi pack melebihi batas");
    inflated += size;

    // One spare byte shows a stream that inflates to more than its size.
    entry.data.resize(size + 1);
    z_stream& z = inflater.z;
    if (inflateReset(&z) != Z_OK) return fail("zlib gagal");
    z.next_in = const_cast<Bytef*>(pack.data() + at);
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(end - at, std::numeric_limits<uInt>::max()));
    z.next_out = reinterpret_cast<Bytef*>(entry.data.data());
    z.avail_out = static_cast<uInt>(entry.data.size());
    const int rc = inflate(&z, Z_FINISH);
    // For a size of 5 the buffer has 6 bytes: a stream of 4 or 6 ends with the wrong total, and
    // one of 7 does not reach its end at all.
    if (rc != Z_STREAM_END || z.total_out != size) return fail("entri pack rusak");
    entry.data.resize(size);
    // The pack does not record compressed lengths, so the next entry is found only by inflating
    // this one.
    at += z.total_in;
    entries.push_back(std::move(entry));
  }
  if (at != end) return fail("data tersisa setelah entri pack");
  return entries;
}

Expected<std::string> apply_delta(std::string_view base, std::string_view delta) {
  std::size_t at = 0;
  std::uint64_t base_size = 0, result_size = 0;
  if (!delta_size(delta, at, base_size) || !delta_size(delta, at, result_size)) return fail("kepala delta rusak");
  // A delta fits only the base it was made from; a different length shows a wrong base before
  // anything is copied.
  if (base_size != base.size()) return fail("ukuran basis delta tidak cocok");
  if (result_size > std::numeric_limits<std::uint32_t>::max()) return fail("hasil delta terlalu besar");
  std::string out;
  out.resize(result_size);
  // Stays at or below result_size, as both branches check the room left before writing; their
  // subtractions rely on it.
  std::size_t written = 0;
  while (at < delta.size()) {
    const auto op = static_cast<unsigned char>(delta[at++]);
    if ((op & 0x80) != 0) {
      // Copy from the base: the offset and size bytes the op's bits name.
      std::uint64_t offset = 0, size = 0;
      // Bits 0 to 3 announce offset bytes and bits 4 to 6 size bytes; those left out count as
      // zero. The sequence 0x91 0x0a 0x05 copies 5 bytes from offset 10.
      for (unsigned bit = 0; bit < 4; ++bit) {
        if ((op & (1u << bit)) == 0) continue;
        if (at >= delta.size()) return fail("delta terpotong");
        offset |= static_cast<std::uint64_t>(static_cast<unsigned char>(delta[at++])) << (8 * bit);
      }
      for (unsigned bit = 0; bit < 3; ++bit) {
        if ((op & (0x10u << bit)) == 0) continue;
        if (at >= delta.size()) return fail("delta terpotong");
        size |= static_cast<std::uint64_t>(static_cast<unsigned char>(delta[at++])) << (8 * bit);
      }
      // The format writes a copy of 65536 bytes as size 0.
      if (size == 0) size = 0x10000;
      // The offset is tested first, so that the subtraction after it cannot wrap.
      if (offset > base.size() || size > base.size() - offset || size > result_size - written) {
        return fail("salinan delta di luar batas");
      }
      std::memcpy(out.data() + written, base.data() + offset, size);
      written += size;
    } else if (op != 0) {
      // Insert the next `op` bytes of the delta.
      if (op > delta.size() - at || op > result_size - written) return fail("sisipan delta di luar batas");
      std::memcpy(out.data() + written, delta.data() + at, op);
      written += op;
      at += op;
    } else {
      return fail("perintah delta tidak dikenal");
    }
  }
  // Instructions that stop early would leave zero bytes from the resize at the end of the result.
  if (written != result_size) return fail("hasil delta tidak lengkap");
  return out;
}

}  // namespace gate
