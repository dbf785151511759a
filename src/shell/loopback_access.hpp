#pragma once
// Who may talk to the loopback transport. The server listens on 127.0.0.1
// only; on top of that every request must:
//   - name the station itself in Host ("127.0.0.1:<port>" or
//     "localhost:<port>"), so a DNS-rebound name cannot reach it (403);
//   - when it is a POST that carries an Origin, come from the station's own
//     origin, so another site's page cannot post commands (403);
//   - carry the run's token, as "Authorization: Bearer <token>" or as the
//     session cookie set by the token page, compared in constant time (401).
// The token page, GET /?token=<token>, is the one place the token may stand
// in a URL: a matching token sets the cookie (HttpOnly, SameSite=Strict) and
// redirects to "/" so the token leaves the address bar; a token in the query
// of any other request authenticates nothing.
//
// The token is 32 random bytes in hex, made at every start; it is never
// written to a file or the log.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gate {

// 32 fresh random bytes as 64 lowercase hex digits.
std::string new_loopback_token();

struct AccessPolicy {
  std::uint16_t port = 0;
  std::string token;

  // "gate_session_<port>": cookies are shared across the ports of one host,
  // so each station's cookie carries its port.
  std::string cookie_name() const;
  // The Set-Cookie value the token page sends.
  std::string session_cookie() const;
};

// What the checks read of one request; absent headers are none.
struct RequestFacts {
  std::string_view method;
  std::string_view path;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> cookie;  // all Cookie headers joined by "; "
  std::optional<std::string_view> query_token;
};

enum class Access {
  Allowed,       // go on to the route
  SetSession,    // the token page with the right token: cookie and redirect
  ForeignHost,   // 403
  ForeignOrigin, // 403
  Unauthorized,  // 401
};

Access check_access(const RequestFacts& request, const AccessPolicy& policy);

}  // namespace gate
