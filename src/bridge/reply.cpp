/*
 * Builds replies and their wire envelope, and holds the shared state that limits a message to one
 * answer. send marks the state before delivering; the state's destructor delivers the abandoned
 * text if no send came first.
 */
#include "bridge/reply.hpp"

#include <mutex>
#include <utility>

#include "platform/json.hpp"

namespace gate {

BridgeReply BridgeReply::success(const nlohmann::ordered_json& value) { return {true, dump_compact(value)}; }

BridgeReply BridgeReply::success_json_text(std::string json_text) { return {true, std::move(json_text)}; }

BridgeReply BridgeReply::failure(std::string text) { return {false, std::move(text)}; }

std::string BridgeReply::envelope() const {
  if (ok) return "{\"ok\":true,\"value\":" + value + "}";
  // Going through a JSON value quotes and escapes the failure text, while a success value is
  // already JSON and is pasted in as it is.
  return "{\"ok\":false,\"error\":" + dump_compact(nlohmann::ordered_json(value)) + "}";
}

struct ReplyOnce::State {
  State(ReplyFn f, std::string text) : fn(std::move(f)), abandoned(std::move(text)) {}
  ~State() {
    if (!sent) deliver(BridgeReply::failure(std::move(abandoned)));
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void deliver(BridgeReply reply) {
    try {
      fn(std::move(reply));
    } catch (...) {
      // The transport's own failure; the message counts as answered.
    }
  }

  std::mutex mutex;
  bool sent = false;
  ReplyFn fn;
  std::string abandoned;
};

ReplyOnce::ReplyOnce(ReplyFn fn, std::string abandoned_text)
    : state_(std::make_shared<State>(std::move(fn), std::move(abandoned_text))) {}

void ReplyOnce::send(BridgeReply reply) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->sent) return;
    state_->sent = true;
  }
  // Delivered outside the lock, so a slow reply function does not block other senders.
  state_->deliver(std::move(reply));
}

}  // namespace gate
