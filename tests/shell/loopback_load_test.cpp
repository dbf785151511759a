// Clients that hold the loopback transport for a long time (event streams,
// bodies sent slowly) hold none of its threads: commands are answered beside
// them, events reach every stream, and a body that does not arrive within
// its deadline ends its connection.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "state/events.hpp"
#include "support/loopback/raw_connection.hpp"
#include "sync/sync_status.hpp"
#include "wire_station.hpp"

namespace gate::test {
namespace {

using namespace std::chrono_literals;

TEST(LoopbackLoad, StreamsAndSlowBodiesDoNotStallCommands) {
  WireStation w;
  const auto port = w.server->port();
  const auto token = w.server->token();

  std::vector<std::unique_ptr<RawConnection>> slow_bodies;
  for (int i = 0; i < 32; ++i) {
    slow_bodies.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(slow_bodies.back()->send("POST /ipc HTTP/1.1\r\n" + station_headers(port, token) +
                                         "Content-Length: 100\r\n\r\n{\"cmd\":"));
  }
  std::vector<std::unique_ptr<EventReader>> streams;
  for (int i = 0; i < 40; ++i) {
    streams.push_back(std::make_unique<EventReader>(port, token));
    ASSERT_TRUE(streams.back()->connected()) << "stream " << i;
  }

  for (int i = 0; i < 5; ++i) {
    const auto r = w.client->invoke("get_gate_config");
    ASSERT_TRUE(r.ok()) << r.status << " " << r.body;
  }
  emit_event(kDiskEvent, nlohmann::ordered_json::array());
  for (auto& stream : streams) EXPECT_TRUE(stream->wait_for(std::string(kDiskEvent), 10s));

  for (auto& c : slow_bodies) {
    const std::string answer = c->read_until_closed(kRequestBodyDeadline + 30s);
    EXPECT_TRUE(c->closed()) << "a body that never arrives holds its connection";
    EXPECT_EQ(answer, "") << "nothing was run for it";
  }
  EXPECT_TRUE(w.client->invoke("get_gate_config").ok());
}

}  // namespace
}  // namespace gate::test
