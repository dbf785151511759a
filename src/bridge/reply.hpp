#pragma once
// The answer to one command message, and the holder that makes sure each
// message is answered exactly once.
//
// A reply is either a success carrying one JSON value (kept as compact JSON
// text, so a body that already holds its result serialised hands it over
// without a second pass) or a rejection carrying the failure text that the
// operator UI shows unchanged. Every transport wraps it in the same envelope:
// {"ok":true,"value":<value>} or {"ok":false,"error":"<text>"}.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace gate {

struct BridgeReply {
  bool ok = false;
  // ok: the result as compact JSON text; otherwise the failure text itself.
  std::string value;

  static BridgeReply success(const nlohmann::ordered_json& value);
  static BridgeReply success_json_text(std::string json_text);
  static BridgeReply failure(std::string text);

  // The wire envelope; text that is not valid UTF-8 is replaced.
  std::string envelope() const;
};

using ReplyFn = std::function<void(BridgeReply)>;

// Shared by every copy of one message's pending work. The first send()
// reaches the reply function and later ones are dropped. When the last copy
// goes away without a send (work dropped because the station stops), the
// rejection `abandoned_text` is sent instead, so no caller waits forever. A
// reply function that throws is ignored.
class ReplyOnce {
 public:
  ReplyOnce(ReplyFn fn, std::string abandoned_text);
  void send(BridgeReply reply) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace gate
