#pragma once
// Fan-out of the events pushed to the operator UI: every event reaches every
// subscriber (one per connected client of every transport), serialised once.
//
// install_event_sinks() routes the process-wide event sink
// (state/events.hpp) and the progress sink (sync/progress.hpp) into one
// hub; remove_event_sinks() undoes it and returns only after any event in
// flight has been handed over. Events reach each subscriber in the order
// they were emitted.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sync/progress.hpp"

namespace gate {

struct UiEvent {
  std::string name;  // e.g. "access-sync://status"
  std::string data;  // the payload as compact JSON text (one line)
};

class EventHub {
 public:
  // Called under the hub's lock: it must be quick (queue the event) and must
  // not subscribe or unsubscribe.
  using Subscriber = std::function<void(const UiEvent&)>;

  std::uint64_t subscribe(Subscriber subscriber);
  // After it returns the subscriber is never called again.
  void unsubscribe(std::uint64_t id);
  void publish(std::string_view name, const nlohmann::ordered_json& payload);
  std::size_t subscriber_count();

 private:
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Subscriber> subscribers_;
};

void install_event_sinks(EventHub& hub);
void remove_event_sinks();

}  // namespace gate
