#pragma once
// The command bridge: the one way the operator UI reaches the backend.
//
// A transport (the loopback HTTP server, later the desktop window's message
// channel) hands each command message, a name with a JSON object of
// arguments, to invoke() together with a reply function, and subscribes its
// clients to events(). The bridge knows nothing of HTTP.
//
// Every message is answered exactly once: with the body's value, its
// failure text, the bridge's own rejections ("Command <name> not found",
// "invalid args `<key>` for command `<name>`: <detail>"), or, for work the
// bridge had to drop because it stops, "Perintah <name> dibatalkan: stasiun
// sedang berhenti.". A message whose arguments cannot be decoded runs no
// body and writes nothing. Where each command runs is in command_table.hpp;
// Sync commands run on the bridge's own command thread, never on the
// transport's threads.
//
// One bridge serves the process: it installs the process-wide event and
// progress sinks for its lifetime, so every emitted event reaches every
// subscriber of every transport.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/command_table.hpp"
#include "bridge/event_hub.hpp"
#include "bridge/reply.hpp"
#include "state/app_state.hpp"
#include "platform/runtime.hpp"

namespace gate {

// "Command <name> not found"
std::string command_not_found_text(std::string_view name);

class Bridge {
 public:
  // Blocking and Task commands run on `rt` (the process runtime by default).
  explicit Bridge(AppState app);
  Bridge(AppState app, Runtime& rt);
  // With a table of its own (tests of the dispatch itself).
  Bridge(AppState app, Runtime& rt, std::span<const CommandSpec> table);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The dispatcher: false for a name outside the table (the reply function
  // is then not used); true once the message is on its way to its body.
  bool invoke_handler(std::string_view command, nlohmann::json args, ReplyFn reply);

  // invoke_handler, answering a name outside the table with
  // "Command <name> not found". Never throws.
  void invoke(std::string_view command, nlohmann::json args, ReplyFn reply);

  EventHub& events() { return events_; }

  // Stops taking messages: the Sync command running now finishes and is
  // answered, queued ones are answered with the stopping text, later
  // messages too. Blocking and Task commands already started finish on the
  // runtime. Removes the event sinks. Idempotent; the destructor calls it.
  void stop();

 private:
  void command_loop();
  bool enqueue(std::function<void()> job);

  AppState app_;
  Runtime& runtime_;
  std::span<const CommandSpec> table_;
  EventHub events_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace gate
