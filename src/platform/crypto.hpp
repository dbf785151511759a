#pragma once
// Hashing and randomness from the system's sources.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace gate {

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The raw 32-byte SHA-256 digest.
std::array<unsigned char, 32> sha256_bytes(std::string_view bytes);

// Fills the buffer from the kernel's random source (getrandom; measured
// faster here than OpenSSL's generator for the small requests the station
// makes). Aborts only if the kernel cannot give randomness at all.
void random_bytes(void* buffer, std::size_t size);

// A random unsigned number in [0, bound), bound > 0.
std::uint64_t random_below(std::uint64_t bound);

// A version-4 UUID in its 36-character lowercase hyphenated text.
std::string uuid_v4();

}  // namespace gate
