/*
 * Drives the station's loopback transport through cpp-httplib. Commands share one keep-alive
 * client behind a mutex, while each raw request builds a client of its own. Event reading runs a
 * blocking GET on a separate thread, which cuts the stream into events and wakes waiters through a
 * condition variable. A request that gets no response shows as status 0, not as an exception.
 */
#include "support/loopback/loopback_client.hpp"

#include <algorithm>
#include <cctype>
#include <regex>

#include <httplib.h>
#include "support/common/hang_bound.hpp"

namespace gate::test {

// Searches instead of matching the whole text, so the line may sit among other output. A line with
// port 8080 and token=ab12 gives 8080 and "ab12"; the token ends at the first character that is
// not a lower-case hex digit.
std::optional<OperatorAddress> parse_operator_line(const std::string& text) {
  static const std::regex kLine(R"(Operator UI: http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]+)\n?)");
  std::smatch m;
  if (!std::regex_search(text, m, kLine)) return std::nullopt;
  return OperatorAddress{static_cast<std::uint16_t>(std::stoi(m[1].str())), m[2].str()};
}

// A failure without an "error" field gives the raw body, which is empty when no response came, so
// use ok() to tell success from failure.
std::string IpcResult::error() const {
  if (ok() || !envelope.is_object() || !envelope.contains("error")) return ok() ? "" : body;
  return envelope["error"].get<std::string>();
}

std::string RawResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // The four-iterator form also compares lengths, so "Content" does not match "Content-Type".
    if (std::equal(k.begin(), k.end(), name.begin(), name.end(),
                   [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return {};
}

namespace {

std::unique_ptr<httplib::Client> make_client(std::uint16_t port) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_tcp_nodelay(true);
  client->set_keep_alive(true);
  client->set_connection_timeout(std::chrono::seconds(5));
  client->set_read_timeout(std::chrono::seconds(120));
  return client;
}

}  // namespace

LoopbackClient::LoopbackClient(std::uint16_t port, std::string token)
    : port_(port), token_(std::move(token)), client_(make_client(port)) {}

LoopbackClient::~LoopbackClient() = default;

IpcResult LoopbackClient::invoke(const std::string& cmd, const nlohmann::json& args) {
  const nlohmann::json body = {{"cmd", cmd}, {"args", args}};
  httplib::Headers headers = {{"Authorization", "Bearer " + token_}};
  // Callers on several threads take turns on the one connection, each holding the lock until its
  // response is in.
  std::lock_guard lock(mutex_);
  auto res = client_->Post("/ipc", headers, body.dump(), "application/json");
  IpcResult out;
  if (!res) return out;
  out.status = res->status;
  out.body = res->body;
  // Parses without throwing; a body that is not JSON becomes null below, which makes ok() false.
  out.envelope = nlohmann::json::parse(res->body, nullptr, false);
  if (out.envelope.is_discarded()) out.envelope = nullptr;
  return out;
}

RawResponse LoopbackClient::raw(const RawRequest& request) {
  auto client = make_client(port_);
  client->set_keep_alive(false);
  // The body exactly as sent, also when it is compressed.
  client->set_decompress(false);
  httplib::Headers headers;
  for (const auto& [k, v] : request.headers) headers.emplace(k, v);
  httplib::Result res = request.method == "GET" ? client->Get(request.path.c_str(), headers)
                                                : client->Post(request.path.c_str(), headers, request.body,
                                                               "application/json");
  RawResponse out;
  if (!res) return out;
  out.status = res->status;
  out.body = res->body;
  for (const auto& [k, v] : res->headers) out.headers.emplace_back(k, v);
  return out;
}

// Returns once feed() has seen the opening comment, the request has ended (a status other than 200
// ends it), or kHangBound has passed.
EventReader::EventReader(std::uint16_t port, std::string token) : client_(make_client(port)) {
  client_->set_read_timeout(std::chrono::seconds(60));
  thread_ = std::thread([this, token = std::move(token)] {
    httplib::Headers headers = {{"Authorization", "Bearer " + token}};
    client_->Get(
        "/events", headers,
        [this](const httplib::Response& res) {
          return res.status == 200;
        },
        [this](const char* data, std::size_t size) {
          feed(data, size);
          std::lock_guard lock(mutex_);
          return !stopping_;
        });
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, kHangBound, [this] { return connected_ || closed_; });
}

// The flag makes the receiver refuse further data, stop() breaks a blocked read, and the join must
// finish before the members the thread uses are destroyed.
EventReader::~EventReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  client_->stop();
  if (thread_.joinable()) thread_.join();
}

// A chunk can split an event anywhere, so bytes stay in pending_ until a blank line ends the
// block. "event: a\ndata: 1\n\nev" stores event a with data 1 and keeps "ev" for the next call.
void EventReader::feed(const char* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  pending_.append(data, size);
  for (auto end = pending_.find("\n\n"); end != std::string::npos; end = pending_.find("\n\n")) {
    const std::string block = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    if (block.starts_with(": connected")) connected_ = true;
    std::string name, payload;
    std::size_t pos = 0;
    while (pos <= block.size()) {
      const auto nl = block.find('\n', pos);
      const std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (line.starts_with("event: ")) name = line.substr(7);
      if (line.starts_with("data: ")) payload = line.substr(6);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    if (!name.empty()) events_.push_back({name, nlohmann::json::parse(payload, nullptr, false)});
  }
  changed_.notify_all();
}

// Counts from the start of the stream, since events are never removed: one that arrived before the
// call counts too.
bool EventReader::wait_for(const std::string& name, std::chrono::milliseconds timeout, std::size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.name == name ? 1 : 0;
    return n >= count;
  });
}

bool EventReader::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return closed_; });
}

std::vector<ReceivedEvent> EventReader::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace gate::test
