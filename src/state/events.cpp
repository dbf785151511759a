#include "state/events.hpp"

#include "platform/poison_mutex.hpp"

namespace gate {

namespace {

PoisonMutex<EventSink>& sink() {
  // Never destroyed: background threads may emit while the process ends.
  static auto* instance = new PoisonMutex<EventSink>();
  return *instance;
}

}  // namespace

void install_event_sink(EventSink callback) {
  auto guard = sink().lock();
  if (guard) **guard = std::move(callback);
}

void emit_event(std::string_view name, const nlohmann::ordered_json& payload) {
  auto guard = sink().lock();
  if (!guard || !**guard) return;
  // A sink that throws poisons the lock: later events are dropped.
  (**guard)(name, payload);
}

}  // namespace gate
