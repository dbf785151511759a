/*
 * Looks up the expected digest afresh on each call and checks a password by hashing it and
 * comparing the two hex texts.
 */
#include "core/admin_password.hpp"

#include <cstdlib>

#include "platform/crypto.hpp"
#include "platform/text.hpp"

#ifndef GATE_ADMIN_PASSWORD_SHA256
#define GATE_ADMIN_PASSWORD_SHA256 ""
#endif

namespace gate {

std::string admin_password_digest() {
  if (const char* env = std::getenv("GATE_ADMIN_PASSWORD_SHA256"); env != nullptr && env[0] != '\0') {
    return env;
  }
  return GATE_ADMIN_PASSWORD_SHA256;
}

bool admin_password_configured() { return !admin_password_digest().empty(); }

bool verify_admin_password(std::string_view password) {
  const std::string expected = admin_password_digest();
  // With no digest configured the answer is a refusal, given before anything is hashed or
  // compared.
  if (expected.empty()) return false;
  const std::string actual = sha256_hex(trim_view(password));
  return constant_time_equal(actual, expected);
}

}  // namespace gate
