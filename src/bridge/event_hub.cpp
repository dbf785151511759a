/*
 * Carries events from the process-wide sinks to the subscribed clients. publish calls the
 * subscribers one after another under the mutex that guards the map, which is why unsubscribe
 * waits for a delivery in progress.
 */
#include "bridge/event_hub.hpp"

#include "state/events.hpp"
#include "sync/status_event.hpp"
#include "platform/json.hpp"

namespace gate {

std::uint64_t EventHub::subscribe(Subscriber subscriber) {
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  subscribers_.emplace(id, std::move(subscriber));
  return id;
}

void EventHub::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  subscribers_.erase(id);
}

void EventHub::publish(std::string_view name, const nlohmann::ordered_json& payload) {
  // Serialised before the lock is taken, so a large payload does not hold up subscribing clients.
  const UiEvent event{std::string(name), dump_compact(payload)};
  std::lock_guard lock(mutex_);
  for (auto& [id, subscriber] : subscribers_) {
    try {
      subscriber(event);
    } catch (...) {
      // One client's failure never keeps the event from the others.
    }
  }
}

std::size_t EventHub::subscriber_count() {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

void install_event_sinks(EventHub& hub) {
  // The sink keeps a reference, so remove_event_sinks must run before the hub is destroyed.
  install_event_sink([&hub](std::string_view name, const nlohmann::ordered_json& payload) {
    hub.publish(name, payload);
  });
  install_progress_sink(emit_sync_progress);
}

void remove_event_sinks() {
  install_progress_sink({});
  install_event_sink({});
}

}  // namespace gate
