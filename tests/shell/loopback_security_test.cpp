// Who may talk to the loopback transport: the run's token as bearer (never
// a cookie, which browsers send to every port), the station's own Host and
// Origin, one Host, heads up to 16 KiB, bodies up to 1 MiB. A refused
// request runs nothing; the token is never logged. The page and its assets
// hold no secret and need no token.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "shell/serve_loopback.hpp"
#include "support/common/diagnostics_capture.hpp"
#include "support/loopback/raw_connection.hpp"
#include "sync/progress.hpp"
#include "wire_station.hpp"

namespace gate::test {
namespace {

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The POST cases that could run anything carry cancel_sync, so a call that slips through leaves a
// mark that take_sync_cancel() reports. The flag is taken once before the requests, because a
// cancel left over from earlier would look like a refused call that ran.
TEST(LoopbackSecurity, RequestsWithoutTheRightsAreRefused) {
  WireStation w;
  const std::string port = std::to_string(w.server->port());
  const std::string token = w.server->token();
  const std::string bearer = "Bearer " + token;
  const std::string cancel = R"({"cmd":"cancel_sync","args":{}})";
  // As long as a real token, which has 64 characters, so this case fails on the content alone. The
  // bearer + "0" case covers a length of 65.
  const std::string other_token(64, 'a');
  // Carries the run's real token, so a 401 here shows that the cookie itself is not accepted as
  // proof, whatever its value.
  const std::string old_cookie = "gate_session_" + port + "=" + token;
  (void)take_sync_cancel();
  // Set before the first request, so the search for the token at the end covers the refused
  // requests as well as the accepted ones.
  const auto mark = diagnostics_mark();

  struct Case {
    const char* name;
    RawRequest request;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", {"POST", "/ipc", cancel, {}}, 401},
      {"wrong token", {"POST", "/ipc", cancel, {{"Authorization", "Bearer " + other_token}}}, 401},
      {"token of another length", {"POST", "/ipc", cancel, {{"Authorization", bearer + "0"}}}, 401},
      {"another scheme", {"POST", "/ipc", cancel, {{"Authorization", "Basic " + token}}}, 401},
      {"token in the query of a call", {"POST", "/ipc?token=" + token, cancel, {}}, 401},
      {"session cookie of an earlier version", {"POST", "/ipc", cancel, {{"Cookie", old_cookie}}}, 401},
      {"events without a token", {"GET", "/events", "", {}}, 401},
      {"events with the earlier version's cookie", {"GET", "/events", "", {{"Cookie", old_cookie}}}, 401},
      {"page with a wrong bearer", {"GET", "/", "", {{"Authorization", "Bearer " + other_token}}}, 401},
      {"token page with another run's token", {"GET", "/?token=" + other_token, "", {}}, 401},
      {"foreign host", {"POST", "/ipc", cancel, {{"Authorization", bearer}, {"Host", "gate.example:" + port}}}, 403},
      {"own host name on another port", {"POST", "/ipc", cancel, {{"Authorization", bearer}, {"Host", "127.0.0.1:1"}}},
       403},
      {"foreign host on the token page", {"GET", "/?token=" + token, "", {{"Host", "rebind.example:" + port}}}, 403},
      {"foreign origin",
       {"POST", "/ipc", cancel, {{"Authorization", bearer}, {"Origin", "http://evil.example"}}}, 403},
      {"same host, other port as origin",
       {"POST", "/ipc", cancel, {{"Authorization", bearer}, {"Origin", "http://127.0.0.1:1"}}}, 403},
      {"oversize body",
       {"POST", "/ipc", std::string(kMaxIpcBodyBytes + 1, ' '), {{"Authorization", bearer}}}, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = w.client->raw(c.request);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("Set-Cookie"), "");
  }
  // Checked once after all the cases, so a failure here does not tell which call ran. The trace
  // and status of each case above narrow it down.
  EXPECT_FALSE(take_sync_cancel()) << "a refused call ran";

  // The station's own origin, under either name, is let through.
  for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port}) {
    // Host and Origin change together: a page opened as localhost sends both under that name. The
    // flag is taken in each round, so the second round needs its own cancel to pass.
    const auto r = w.client->raw(
        {"POST", "/ipc", cancel, {{"Authorization", bearer}, {"Host", host}, {"Origin", "http://" + host}}});
    EXPECT_EQ(r.status, 200) << host;
    EXPECT_TRUE(take_sync_cancel());
  }
  // A body of exactly 1 MiB is read.
  std::string padded = R"({"cmd":"get_gate_config","args":{},"pad":")";
  // The 2 leaves room for the closing quote and brace. The text before the padding is 42 bytes, so
  // 1048576 - 42 - 2 = 1048532 letters bring the body to exactly 1 MiB.
  padded += std::string(kMaxIpcBodyBytes - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), kMaxIpcBodyBytes);
  EXPECT_EQ(w.client->raw({"POST", "/ipc", padded, {{"Authorization", bearer}}}).status, 200);

  for (const auto& e : diagnostics_since(mark)) {
    EXPECT_EQ(e.dump().find(token), std::string::npos) << e.dump();
  }
}

// The 1 MiB cap holds whatever the transfer encoding: a chunked body is cut
// off as soon as it passes the cap (the server stops reading long before the
// client would stop sending), and one of exactly 1 MiB is read.
TEST(LoopbackSecurity, BodiesAreCappedInEveryEncoding) {
  WireStation w;
  const auto port = w.server->port();
  const std::string head = "POST /ipc HTTP/1.1\r\n" + station_headers(port, w.server->token()) +
                           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Frames data as one HTTP chunk: the length in hex, the data, then a line end, so 64 KiB starts
  // with "10000". Empty data would give "0" and a blank line, which ends the body, so callers pass
  // at least one byte.
  auto chunk = [](std::string_view data) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
  };
  (void)take_sync_cancel();

  {
    // 400 MiB announced in 64 KiB chunks; the answer is read while sending.
    RawConnection c(port);
    const std::string piece = chunk(std::string(64 * 1024, ' '));
    constexpr std::size_t kHostileBytes = 400u << 20;
    // Written only by the sender thread and read only after join(), which is why a plain integer
    // is enough. It counts the framing too, 65545 bytes for each piece.
    std::size_t sent = 0;
    std::thread sender([&] {
      if (!c.send(head)) return;
      while (sent < kHostileBytes && c.send(piece)) sent += piece.size();
    });
    // Runs beside the sender on the same socket. Sending everything first and reading afterwards
    // could leave the client blocked in send once the server has stopped reading.
    const std::string answer = c.read_until_closed(std::chrono::seconds(60));
    ::shutdown(c.fd(), SHUT_RDWR);
    // The shutdown has to come before this join: it makes a send that waits on a full socket
    // buffer fail, so the loop ends and the thread can finish.
    sender.join();
    EXPECT_EQ(raw_status(answer), 413) << answer.substr(0, 200);
    EXPECT_TRUE(c.closed());
    // The bound is far above the 1 MiB cap because send succeeds as soon as the kernel has
    // buffered the bytes, so the count includes data the server never read.
    EXPECT_LT(sent, 64u << 20) << "the server read on past the cap";
    EXPECT_FALSE(take_sync_cancel());
  }
  {
    std::string padded = R"({"cmd":"cancel_sync","args":{},"pad":")";
    padded += std::string(kMaxIpcBodyBytes - padded.size() - 2, 'x') + "\"}";
    ASSERT_EQ(padded.size(), kMaxIpcBodyBytes);
    std::string request = head;
    // 1048576 bytes split into ten chunks of 100000 and a last one of 48576, since substr shortens
    // the final piece. The cap therefore has to be counted over the sum of the chunks, not for
    // each one.
    for (std::size_t at = 0; at < padded.size(); at += 100000) request += chunk(std::string_view(padded).substr(at, 100000));
    request += "0\r\n\r\n";
    RawConnection c(port);
    ASSERT_TRUE(c.send(request));
    // Reading stops at the success marker, so this does not depend on the server closing the
    // connection after its answer.
    const std::string answer = c.read_until("\"ok\":true", std::chrono::seconds(30));
    EXPECT_EQ(raw_status(answer), 200) << answer.substr(0, 200);
    EXPECT_TRUE(take_sync_cancel());
  }
}

// The printed address and every asset are served without a cookie that
// could carry the token: the page removes the one an earlier version set.
TEST(LoopbackSecurity, ThePageNeedsNoTokenAndSetsNoSession) {
  WireStation w(Through::Shell);
  const std::string token = w.server->token();
  // An empty value under the same name, together with Max-Age=0, makes a browser drop the cookie.
  // The port is part of the name because browsers do not keep cookies apart by port.
  const std::string expired = "gate_session_" + std::to_string(w.server->port()) + "=;";
  std::string script;
  for (const auto& [path, asset] : w.context->assets.all()) {
    if (path.ends_with(".js")) script = path;
  }
  // Without this check an empty path would be requested below, and the comparison with script
  // would test nothing.
  ASSERT_FALSE(script.empty());

  for (const std::string& path : {"/?token=" + token, std::string("/"), std::string("/pengaturan"), script}) {
    SCOPED_TRACE(path);
    // The cookie holds the real token and there is no Authorization header, so the search of the
    // body also shows that a token sent in is not echoed into the page.
    const auto r = w.client->raw({"GET", path, "", {{"Cookie", "gate_session_" + std::to_string(w.server->port()) + "=" + token}}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find(token), std::string::npos);
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    const std::string cookie = r.header("Set-Cookie");
    // Only the pages clear the old cookie and forbid caching. The script is served without
    // touching cookies.
    if (path == script) {
      EXPECT_EQ(cookie, "");
    } else {
      EXPECT_TRUE(cookie.starts_with(expired)) << cookie;
      EXPECT_NE(cookie.find("Max-Age=0"), std::string::npos) << cookie;
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
    }
  }
}

// The request line and headers together are bound at exactly 16 KiB, and a
// request names its host once.
TEST(LoopbackSecurity, HeadsAreBoundAndNameOneHost) {
  WireStation w;
  const auto port = w.server->port();
  const std::string body = R"({"cmd":"get_gate_config"})";
  // A head of `size` bytes, padded by one header.
  auto head_of = [&](std::size_t size, const std::string& extra = "") {
    const std::string start = "POST /ipc HTTP/1.1\r\n" + station_headers(port, w.server->token()) + extra +
                              "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\nX-Pad: ";
    // The 4 stands for the two line ends that close the head. If start were 300 bytes, a size of
    // 16384 would give 16080 letters. The size must be at least start.size() + 4, or the unsigned
    // subtraction wraps around.
    const std::size_t pad = size - start.size() - 4;
    return start + std::string(pad, 'p') + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // In the long request line case the line takes 16200 bytes and the headers a little over 200, so
  // each part alone stays under 16384 and only their sum passes it. That request has no token
  // either, so the size is judged before the rights.
  const std::vector<Case> cases = {
      {"head of exactly 16 KiB", head_of(kMaxRequestHeadBytes) + body, 200},
      {"one byte more", head_of(kMaxRequestHeadBytes + 1) + body, 431},
      {"one byte more, in a long request line",
       "GET /" + std::string(kMaxRequestHeadBytes - 200, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n",
       431},
      {"two Host headers", head_of(1000, "Host: 127.0.0.1:" + std::to_string(port) + "\r\n") + body, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port);
    ASSERT_TRUE(connection.send(c.request));
    const std::string answer = connection.read_until_closed(std::chrono::seconds(30));
    EXPECT_EQ(raw_status(answer), c.status) << answer.substr(0, 200);
  }
}

TEST(LoopbackSecurity, EachStartPrintsOneLineWithAFreshToken) {
  ReportingStation s;
  std::vector<OperatorAddress> seen;
  for (int run = 0; run < 2; ++run) {
    char* text = nullptr;
    std::size_t size = 0;
    // The stream sets text and size only on a flush or close, hence the fflush before they are
    // read. The buffer belongs to the caller and is freed after fclose, which may still write to
    // it.
    std::FILE* out = ::open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    {
      // Lives in the inner block so that the service is gone before the stream it was given is
      // closed.
      auto service = serve_loopback(s.app, {}, out);
      ASSERT_TRUE(service) << service.error();
      std::fflush(out);
      const std::string printed(text, size);
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
      const auto where = parse_operator_line(printed);
      ASSERT_TRUE(where) << printed;
      EXPECT_EQ(printed, "Operator UI: http://127.0.0.1:" + std::to_string(where->port) + "/?token=" + where->token + "\n");
      EXPECT_EQ(where->port, (*service)->server().port());
      EXPECT_EQ(where->token.size(), 64u);
      seen.push_back(*where);
      // Built from the printed line alone, which shows that the address an operator copies is
      // enough to make calls.
      LoopbackClient client(where->port, where->token);
      EXPECT_TRUE(client.invoke("get_gate_config").ok());
    }
    std::fclose(out);
    std::free(text);
  }
  EXPECT_NE(seen[0].token, seen[1].token);
  // A given port and token are used as given; a taken port is refused.
  auto bound = LoopbackServer::bind({0, std::string(64, 'b')});
  ASSERT_TRUE(bound);
  const auto port = (*bound)->port();
  const auto second = LoopbackServer::bind({port, std::nullopt});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Port " + std::to_string(port) + " di 127.0.0.1 tidak dapat dipakai.");
  std::FILE* sink = std::tmpfile();
  auto context = generate_app_context();
  ASSERT_TRUE(context) << context.error();
  // Takes over the bound server and the context, so bound must not be used afterwards. The port
  // was copied out earlier for that reason.
  auto service = start_loopback(s.app, std::move(*bound), std::move(*context), sink);
  std::fclose(sink);
  EXPECT_EQ(service->server().token(), std::string(64, 'b'));
  EXPECT_TRUE(LoopbackClient(port, std::string(64, 'b')).invoke("get_gate_config").ok());
  // The service object is still alive at the bind below, so it is stop() itself, not the
  // destructor, that has to release the port.
  service->stop();
  EXPECT_TRUE(LoopbackServer::bind({port, std::nullopt})) << "the port is free again after the stop";
}

}  // namespace
}  // namespace gate::test
