#pragma once
// The administrator password check behind the command verify_admin_password.
//
// The expected digest (SHA-256 of the password's UTF-8 bytes as 64 lowercase
// hex digits) is a deployment setting: the build's GATE_ADMIN_PASSWORD_SHA256,
// overridden by the environment variable of the same name when that is set
// and not empty. It is read at every call. With no digest configured every
// check answers false.
#include <string>
#include <string_view>

namespace gate {

// The digest in force now (environment first, then the build setting);
// empty when none is configured.
std::string admin_password_digest();

// True when a digest is configured.
bool admin_password_configured();

// Trims the password (Unicode white space at both ends), hashes it and
// compares the lowercase hex digest with the expected one in constant time.
// Never fails; no side effects.
bool verify_admin_password(std::string_view password);

}  // namespace gate
