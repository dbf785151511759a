/*
 * Computes SHA-256 digests through OpenSSL and draws random data from the kernel. The random
 * numbers and UUIDs are both built on random_bytes, which either fills the whole buffer or ends
 * the process, so its callers have no error to handle.
 */
#include "platform/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/text.hpp"

namespace gate {

std::array<unsigned char, 32> sha256_bytes(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = sha256_bytes(bytes);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

void random_bytes(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  // getrandom may be interrupted or return fewer bytes than asked, so the loop continues behind
  // what has arrived.
  while (size > 0) {
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
}

std::uint64_t random_below(std::uint64_t bound) {
  if (bound <= 1) return 0;
  // Rejection sampling keeps the result uniform.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  // For bound 10, UINT64_MAX % 10 is 5, so the top six values are drawn again and each remainder
  // stays equally likely.
  std::uint64_t value = 0;
  do {
    random_bytes(&value, sizeof value);
  } while (value >= limit);
  return value % bound;
}

std::string uuid_v4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // The high four bits of byte 6 become version 4 (0xAB turns into 0x4B), and the top two bits of
  // byte 8 become the variant 10 (0xFF turns into 0xBF).
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string hex = to_hex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace gate
