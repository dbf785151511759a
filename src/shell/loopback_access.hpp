#pragma once
// Who may talk to the loopback transport. The server listens on 127.0.0.1
// only; on top of that every request must:
//   - name the station itself in Host ("127.0.0.1:<port>" or
//     "localhost:<port>"), so a DNS-rebound name cannot reach it (403);
//   - when it is a POST that carries an Origin, come from the station's own
//     origin, so another site's page cannot post commands (403);
//   - for the commands (/ipc) and the event stream (/events), carry the
//     run's token as "Authorization: Bearer <token>", compared in constant
//     time (401).
// The page and its assets hold no secret and are served without the token.
// The printed address, GET /?token=<token>, is the one place the token may
// stand in a URL: it gives the page (which keeps the token in its tab's
// session storage and takes it out of the address bar), and a token there
// that does not match is refused; a token in the query of any other request
// authenticates nothing.
//
// Nothing the browser sends by itself carries the token: browsers send a
// host's cookies to every port of it, so a cookie would hand the token to
// any other local server the operator's browser visits. A session cookie
// left by an earlier version ("gate_session_<port>") authorises nothing, and
// every answer with the page removes it from the browser.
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

  // The Set-Cookie value that removes the session cookie an earlier version
  // set for this port.
  std::string expired_session_cookie() const;
};

// What the checks read of one request; absent headers are none.
struct RequestFacts {
  std::string_view method;
  std::string_view path;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> query_token;
};

enum class Access {
  Authorised,     // carries the run's token: any route
  Public,         // the page or an asset, without the token
  ForeignHost,    // 403
  ForeignOrigin,  // 403
  Unauthorized,   // 401
};

Access check_access(const RequestFacts& request, const AccessPolicy& policy);

}  // namespace gate
