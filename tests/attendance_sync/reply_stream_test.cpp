// The hub's reply body reaches its reader piece by piece, as it arrives,
// and is never kept whole by the client.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/http/command_center.hpp"
#include "telemetry/http_client.hpp"
#include "support/common/hang_bound.hpp"

namespace gate {
namespace {

using namespace std::chrono_literals;
using test::CommandCenter;
using test::ScriptedReply;

class ReplyStream : public ::testing::Test {
 protected:
  void SetUp() override { set_http_ca_file_for_tests(center_.ca_file()); }
  void TearDown() override { set_http_ca_file_for_tests(std::nullopt); }

  // Posts and hands the body to `reader`.
  std::expected<HttpReply, HttpFailure> post(const std::function<void(const BodyPieces&)>& reader,
                                             std::chrono::milliseconds timeout = test::kHangBound) {
    auto client = build_http_client();
    EXPECT_TRUE(client.has_value());
    HttpRequest r;
    r.url = center_.url("/command-center/api/attendance/gate");
    r.bearer_token = "token";
    r.json_body = "{}";
    r.read_body = true;
    r.timeout = timeout;
    r.body_reader = reader;
    return client->post_json(r);
  }

  CommandCenter center_;
};

TEST_F(ReplyStream, BodyArrivesInPiecesAndIsNotKept) {
  std::string body;
  for (int i = 0; body.size() < (3u << 20); ++i) body += std::to_string(i) + ",";
  ScriptedReply reply;
  reply.body = body;
  center_.push_reply(reply);

  std::string read;
  std::size_t pieces = 0;
  std::size_t largest = 0;
  auto answer = post([&](const BodyPieces& next) {
    for (std::string_view piece = next(); !piece.empty(); piece = next()) {
      read += piece;
      ++pieces;
      largest = std::max(largest, piece.size());
    }
  });
  ASSERT_TRUE(answer.has_value()) << answer.error().description;
  EXPECT_EQ(answer->status, 200);
  EXPECT_FALSE(answer->body_failure);
  EXPECT_TRUE(answer->body.empty());
  EXPECT_EQ(read, body);
  EXPECT_GT(pieces, 1u);
  EXPECT_LE(largest, 1u << 20) << "the client held a large part of the body";
}

// The client says when the body did not arrive whole, even when what the
// reader got looks complete; a reader that stops early ends the transfer at
// once instead of waiting for the rest.
TEST_F(ReplyStream, BrokenOffOrAbandonedBodyIsNotWhole) {
  ScriptedReply cut;
  cut.body = std::string(100, 'x');
  cut.cut_body_at = 40;
  ScriptedReply stalled;
  stalled.body = "{}";
  stalled.stall_after_headers = std::chrono::minutes(10);
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool read_to_end;
    std::string expected_read;
  };
  const Case cases[] = {
      {"cut", cut, true, std::string(40, 'x')},
      {"abandoned", stalled, false, ""},
  };
  for (const auto& c : cases) {
    center_.push_reply(c.reply);
    std::string read;
    const auto start = std::chrono::steady_clock::now();
    auto answer = post([&](const BodyPieces& next) {
      if (!c.read_to_end) return;
      for (std::string_view piece = next(); !piece.empty(); piece = next()) read += piece;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(10)) << c.name;
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->status, 200) << c.name;
    ASSERT_TRUE(answer->body_failure) << c.name;
    EXPECT_EQ(answer->body_failure->description, "error decoding response body") << c.name;
    EXPECT_EQ(read, c.expected_read) << c.name;
  }
}

}  // namespace
}  // namespace gate
