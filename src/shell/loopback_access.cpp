/*
 * Creates the run's token and decides, from the facts of one request, whether it may proceed.
 * check_access goes from the general to the particular: Host first, then the Origin of a POST,
 * then credentials, and last what is open without them. The first rule that applies settles the
 * answer, so the order of the tests matters.
 */
#include "shell/loopback_access.hpp"

#include <algorithm>
#include <cctype>

#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace gate {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "<prefix><name>:<port>" for both names of the station's own host.
bool names_own_host(std::string_view text, std::string_view prefix, std::uint16_t port) {
  const std::string given = lower(text);
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    std::string own(prefix);
    own += name;
    own += ':';
    own += std::to_string(port);
    // The whole text must match, port included: with port 8080 "LOCALHOST:8080" passes,
    // "localhost" alone does not.
    if (given == own) return true;
  }
  return false;
}

bool token_matches(std::string_view given, const std::string& token) {
  // Two empty texts compare equal, so without the first test a policy with no token set would
  // accept an empty one.
  return !token.empty() && constant_time_equal(given, token);
}

bool bearer_matches(std::string_view header, const std::string& token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (header.size() < kScheme.size() || lower(header.substr(0, kScheme.size())) != "bearer ") return false;
  return token_matches(trim_view(header.substr(kScheme.size())), token);
}

}  // namespace

std::string new_loopback_token() {
  std::string bytes(32, '\0');
  random_bytes(bytes.data(), bytes.size());
  return to_hex(bytes);
}

std::string AccessPolicy::expired_session_cookie() const {
  return "gate_session_" + std::to_string(port) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
}

Access check_access(const RequestFacts& request, const AccessPolicy& policy) {
  if (!request.host || !names_own_host(*request.host, "", policy.port)) return Access::ForeignHost;
  // A POST without an Origin passes this test and still needs the token below.
  if (request.method == "POST" && request.origin && !names_own_host(*request.origin, "http://", policy.port)) {
    return Access::ForeignOrigin;
  }
  if (request.method == "GET" && request.path == "/" && request.query_token) {
    return token_matches(*request.query_token, policy.token) ? Access::Authorised : Access::Unauthorized;
  }
  // A header that is present must match, even for a page or asset that would be public without it.
  if (request.authorization) {
    return bearer_matches(*request.authorization, policy.token) ? Access::Authorised : Access::Unauthorized;
  }
  if ((request.method == "GET" || request.method == "HEAD") && request.path != "/events") return Access::Public;
  return Access::Unauthorized;
}

}  // namespace gate
