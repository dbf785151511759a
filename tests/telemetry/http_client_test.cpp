#include "telemetry/http_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/common/env_guard.hpp"
#include "support/http/command_center.hpp"

namespace gate {
namespace {

using namespace std::chrono_literals;
using test::CommandCenter;
using test::ScriptedReply;

using test::EnvGuard;

TEST(TelemetryToken, ChainTakesTheFirstNonBlankTrimmedValue) {
  struct Case {
    const char* gate;
    const char* plain;
    const char* fallback;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"   ", " tok-2 ", "fallback", "tok-2"},
      {"tok-1", "tok-2", "fallback", "tok-1"},
      {nullptr, nullptr, "", std::nullopt},
      {nullptr, nullptr, "  \t ", std::nullopt},
      {nullptr, nullptr, " fb ", "fb"},
      {"\xff\xfe", nullptr, "fb", "fb"},  // not valid UTF-8: counts as unset
      {"", "\u00a0tok\u3000", "", "tok"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("GATE_TELEMETRY_API_TOKEN", c.gate);
    env.set("TELEMETRY_API_TOKEN", c.plain);
    EXPECT_EQ(telemetry_api_token(c.fallback), c.expected) << (c.gate ? c.gate : "(unset)");
  }
}

TEST(TelemetryToken, BuildFallbackIsEmptyByDefault) {
  EnvGuard env;
  env.set("GATE_TELEMETRY_API_TOKEN", nullptr);
  env.set("TELEMETRY_API_TOKEN", nullptr);
  // The test build sets no fallback token.
  EXPECT_EQ(telemetry_api_token(), std::nullopt);
}

TEST(HttpErrorText, EmptyFallsBackBlankTrimsAndLongClips) {
  EXPECT_EQ(http_error_text(HttpFailure{""}), "kesalahan jaringan");
  EXPECT_EQ(http_error_text(HttpFailure{"   "}), "");
  EXPECT_EQ(http_error_text(HttpFailure{" Connection refused "}), "Connection refused");
  EXPECT_EQ(http_error_text(HttpFailure{std::string(400, 'x')}), std::string(300, 'x') + "\u2026");
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { set_http_ca_file_for_tests(center_.ca_file()); }
  void TearDown() override { set_http_ca_file_for_tests(std::nullopt); }

  std::expected<HttpReply, HttpFailure> post(HttpRequest request) {
    auto client = build_http_client();
    EXPECT_TRUE(client.has_value());
    return client->post_json(request);
  }
  HttpRequest request(bool read_body, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    HttpRequest r;
    r.url = center_.url("/command-center/api/attendance/gate");
    r.bearer_token = "token-123";
    r.json_body = R"({"a":1})";
    r.read_body = read_body;
    r.timeout = timeout;
    return r;
  }

  CommandCenter center_;
};

TEST_F(HttpClientTest, PostsJsonWithBearerTokenAndReadsStatusDateAndBody) {
  ScriptedReply reply;
  reply.status = 201;
  reply.body = R"({"cursor":"c1"})";
  reply.date = "Tue, 15 Nov 1994 08:12:31 GMT";
  center_.push_reply(reply);

  auto answer = post(request(true));
  ASSERT_TRUE(answer.has_value()) << answer.error().description;
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->date, "Tue, 15 Nov 1994 08:12:31 GMT");
  EXPECT_EQ(answer->body, R"({"cursor":"c1"})");
  EXPECT_FALSE(answer->body_failure);

  const auto requests = center_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/command-center/api/attendance/gate");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer token-123");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
}

TEST_F(HttpClientTest, RedirectIsAnAnswerAndIsNotFollowed) {
  ScriptedReply reply;
  reply.status = 302;
  reply.headers = {{"Location", center_.url("/elsewhere")}};
  center_.push_reply(reply);
  auto answer = post(request(true));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(center_.request_count(), 1u);
}

TEST_F(HttpClientTest, BodyThatBreaksOffOrStallsIsUnreadableButTheStatusStands) {
  ScriptedReply cut;
  cut.body = std::string(1000, 'x');
  cut.cut_body_at = 100;
  center_.push_reply(cut);
  auto answer = post(request(true));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  ASSERT_TRUE(answer->body_failure);
  EXPECT_EQ(http_error_text(*answer->body_failure), "error decoding response body");

  ScriptedReply stall;
  stall.body = "{}";
  stall.stall_after_headers = 3s;
  center_.push_reply(stall);
  answer = post(request(true, 700ms));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  ASSERT_TRUE(answer->body_failure);
  EXPECT_EQ(answer->body_failure->description, "error decoding response body");
}

TEST_F(HttpClientTest, StatusOnlyRequestDoesNotWaitForAStalledBody) {
  ScriptedReply stall;
  stall.status = 202;
  stall.body = "{}";
  stall.stall_after_headers = 10s;
  center_.push_reply(stall);
  const auto start = std::chrono::steady_clock::now();
  auto answer = post(request(false));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 202);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(HttpClientTest, BodyBeyondTheCapIsUnreadable) {
  ScriptedReply big;
  big.body = std::string(kMaxReplyBodyBytes + 1, ' ');
  center_.push_reply(big);
  auto answer = post(request(true));
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->body_failure);
  EXPECT_TRUE(answer->body.empty());
}

TEST_F(HttpClientTest, NoAnswerGivesATextWithoutTheUrl) {
  ScriptedReply slow;
  slow.delay = 3s;
  center_.push_reply(slow);
  HttpRequest r = request(true, 500ms);
  r.url = center_.url("/command-center/api/attendance/gate?key=rahasia-sekali");
  auto answer = post(r);
  ASSERT_FALSE(answer.has_value());
  const std::string text = http_error_text(answer.error());
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find("rahasia"), std::string::npos) << text;
  EXPECT_EQ(text.find("/command-center"), std::string::npos) << text;
}

TEST_F(HttpClientTest, RefusedConnectionAndBadUrlFailWithoutTheUrl) {
  const std::string refused_url = "https://127.0.0.1:1/hub?token=abc";
  HttpRequest r = request(true, 2s);
  r.url = refused_url;
  auto answer = post(r);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(http_error_text(answer.error()).find("token=abc"), std::string::npos);

  r.url = "bukan url sama sekali";
  answer = post(r);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(http_error_text(answer.error()).find("bukan url"), std::string::npos);

  r.url = "file:///etc/passwd";
  answer = post(r);
  ASSERT_FALSE(answer.has_value());
}

// A proxy on 127.0.0.1 that answers every CONNECT with a fixed reply and
// then closes the connection without tunnelling anything.
class ConnectOnlyProxy {
 public:
  explicit ConnectOnlyProxy(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("proxy stand-in: no socket");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectOnlyProxy() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  ConnectOnlyProxy(const ConnectOnlyProxy&) = delete;
  ConnectOnlyProxy& operator=(const ConnectOnlyProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connects() const { return connects_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (head.starts_with("CONNECT ")) ++connects_;
      (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connects_{0};
  std::thread thread_;
};

TEST_F(HttpClientTest, ProxyAnswerToConnectIsNoAnswerOfTheCommandCenter) {
  for (const char* proxy_reply : {"HTTP/1.1 200 Connection established\r\n\r\n",
                                  "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"}) {
    ConnectOnlyProxy proxy(proxy_reply);
    EnvGuard env;
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) env.set(name, proxy.url().c_str());
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env.set(name, nullptr);
    for (const bool read_body : {false, true}) {
      auto answer = post(request(read_body, 5s));
      EXPECT_FALSE(answer.has_value()) << proxy_reply << " read_body=" << read_body << " status "
                                       << (answer ? answer->status : 0);
    }
    EXPECT_EQ(proxy.connects(), 2) << proxy_reply;
  }
  EXPECT_EQ(center_.request_count(), 0u);
}

TEST(HttpClientTls, UntrustedCertificateIsRefusedAlsoInDevelopmentMode) {
  EnvGuard env;
  env.set("DEV", "1");
  CommandCenter center;
  set_http_ca_file_for_tests(std::nullopt);
  auto client = build_http_client();
  ASSERT_TRUE(client.has_value());
  HttpRequest r;
  r.url = center.url();
  r.bearer_token = "t";
  r.json_body = "{}";
  r.timeout = 5000ms;
  auto answer = client->post_json(r);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(center.request_count(), 0u);
}

}  // namespace
}  // namespace gate
