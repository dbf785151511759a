// The events the subsystems emit reach every client connected to /events,
// in the order they were emitted; a client that leaves does not disturb the
// others, and stopping the server ends the streams.
#include <gtest/gtest.h>

#include <chrono>

#include "state/events.hpp"
#include "sync/progress.hpp"
#include "sync/sync_status.hpp"
#include "wire_station.hpp"

namespace gate::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(LoopbackEvents, EveryEventReachesEveryClientInOrder) {
  WireStation w;
  const auto port = w.server->port();
  const auto token = w.server->token();
  EventReader first(port, token);
  EventReader second(port, token);
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(second.connected());
  {
    EventReader leaving(port, token);
    ASSERT_TRUE(leaving.connected());
  }

  emit_sync_status(w.s.app, emit_event);
  publish_sync_progress(SyncProgress{"fetch", 2048, 10, 4, 40, false});
  emit_event(kDiskEvent, nlohmann::ordered_json::array());

  for (EventReader* reader : {&first, &second}) {
    ASSERT_TRUE(reader->wait_for(std::string(kDiskEvent), 10s));
    const auto events = reader->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, kStatusEvent);
    EXPECT_EQ(events[0].data["configured_gate_id"], "G1");
    EXPECT_EQ(events[0].data.size(), 43u);
    EXPECT_EQ(events[1].name, kProgressEvent);
    EXPECT_EQ(events[1].data, json::parse(R"({"phase":"fetch","received_bytes":2048,"received_objects":10,
                                              "indexed_objects":4,"total_objects":40,"done":false})"));
    EXPECT_EQ(events[2].name, kDiskEvent);
    EXPECT_EQ(events[2].data, json::array());
  }

  w.server->stop();
  EXPECT_TRUE(first.wait_closed(10s));
  EXPECT_TRUE(second.wait_closed(10s));
  EXPECT_EQ(w.bridge->events().subscriber_count(), 0u);
}

TEST(LoopbackEvents, NoSinkOutlivesTheBridge) {
  {
    WireStation w;
    EventReader reader(w.server->port(), w.server->token());
    ASSERT_TRUE(reader.connected());
  }
  // With the bridge gone, emitting reaches nothing and fails nothing.
  emit_event(kDiskEvent, nlohmann::ordered_json::array());
  publish_sync_progress(SyncProgress{"clone", 0, 0, 0, 0, true});
}

}  // namespace
}  // namespace gate::test
