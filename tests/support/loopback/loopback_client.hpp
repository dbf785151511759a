#pragma once
// A client of the station's loopback transport for tests: commands over
// POST /ipc with the run's token, raw requests for the access checks, and a
// reader of GET /events that collects every event. Works against an
// in-process server and against a real station process (read its port and
// token from the "Operator UI: ..." line it prints).
//
//   auto where = parse_operator_line(line);          // port and token
//   LoopbackClient client(where->port, where->token);
//   auto r = client.invoke("get_gate_config");        // r.ok(), r.value(), r.error()
//   EventReader events(where->port, where->token);    // connected on return
//   events.wait_for("access-sync://status", 10s);
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Client;
}

namespace gate::test {

struct OperatorAddress {
  std::uint16_t port = 0;
  std::string token;
};

// Reads "Operator UI: http://127.0.0.1:<port>/?token=<token>" (also from a
// longer text holding that line); none when it is not there.
std::optional<OperatorAddress> parse_operator_line(const std::string& text);

struct IpcResult {
  int status = 0;        // HTTP status; 0 when the request failed
  std::string body;      // raw body
  nlohmann::json envelope;  // parsed body (null when it is not JSON)

  bool ok() const { return status == 200 && envelope.is_object() && envelope.value("ok", false); }
  const nlohmann::json& value() const { return envelope.at("value"); }
  // The rejection text; empty for a success.
  std::string error() const;
};

struct RawRequest {
  std::string method = "POST";
  std::string path = "/ipc";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // "Host" replaces the default
};

struct RawResponse {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(const std::string& name) const;  // empty when absent
};

class LoopbackClient {
 public:
  LoopbackClient(std::uint16_t port, std::string token);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // POST /ipc {"cmd": cmd, "args": args} with the bearer token, on one
  // keep-alive connection.
  IpcResult invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  // Any request on a fresh connection, with exactly the headers given (no
  // token unless given); the body as it came, not decompressed.
  RawResponse raw(const RawRequest& request);

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  std::uint16_t port_;
  std::string token_;
  std::unique_ptr<httplib::Client> client_;
  std::mutex mutex_;
};

struct ReceivedEvent {
  std::string name;
  nlohmann::json data;
};

// Reads GET /events on a thread of its own from construction (returns once
// the stream is open and subscribed) until destruction.
class EventReader {
 public:
  EventReader(std::uint16_t port, std::string token);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  bool connected() const { return connected_; }
  // Waits until `count` events named `name` arrived; false after the timeout.
  bool wait_for(const std::string& name, std::chrono::milliseconds timeout, std::size_t count = 1);
  // Waits until the server ends the stream.
  bool wait_closed(std::chrono::milliseconds timeout);
  std::vector<ReceivedEvent> events();

 private:
  void feed(const char* data, std::size_t size);

  std::unique_ptr<httplib::Client> client_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string pending_;
  std::vector<ReceivedEvent> events_;
  bool connected_ = false;
  bool closed_ = false;
  bool stopping_ = false;
};

}  // namespace gate::test
