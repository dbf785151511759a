// Memory of reading a command-center reply at the client's 32 MiB cap.
//
// The attendance exchange reads the hub's reply as it arrives, straight into
// its records. For each shape of a 32 MiB reply this program starts a fresh
// copy of itself that posts to an HTTPS stand-in of the hub and reads the
// reply exactly as the exchange does (the client's streaming body and
// read_sync_response), and reports the growth of the reading process's
// peak resident memory during that read. Target: peak <= 4 x body size.
//
// Shapes: realistic events in object form; the shortest events, in array
// form (the most records per byte); no events, the bytes in a value the
// reader passes over; one long cursor.
//
// Usage: bench_reply_memory
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "attendance_sync/exchange_records.hpp"
#include "bench_support.hpp"
#include "support/http/command_center.hpp"
#include "telemetry/http_client.hpp"

extern char** environ;

using gate::bench::die;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBody = gate::kMaxReplyBodyBytes;
constexpr double kTargetRatio = 4.0;

// VmRSS or VmHWM of this process, in bytes.
std::size_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
  }
  die(std::string("no ") + field + " in /proc/self/status");
}

// Makes the peak resident memory (VmHWM) start again from the current size.
void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  if (!out) die("cannot reset the peak resident memory (/proc/self/clear_refs)");
}

// A body of exactly kBody bytes: `open`, then records from `record(i)` with
// `separator` between them while they fit, then `close`, then blanks.
std::string build(const std::string& open, const std::function<std::string(int)>& record,
                  const std::string& separator, const std::string& close) {
  std::string body = open;
  for (int i = 0;; ++i) {
    const std::string next = (i > 0 ? separator : std::string()) + record(i);
    if (body.size() + next.size() + close.size() > kBody) break;
    body += next;
  }
  body += close;
  body.append(kBody - body.size(), ' ');
  return body;
}

std::string uuid_like(int i, char tag) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012x", static_cast<unsigned>(i), 0xbeef, i & 0xfff,
                (i >> 12) & 0xfff, static_cast<unsigned>(i) * 2654435761u ^ static_cast<unsigned>(tag));
  return buf;
}

struct Shape {
  const char* name;
  std::string body;
};

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  out.push_back({"events, object form",
                 build(R"({"cursor":"c-after","events":[)",
                       [](int i) {
                         return R"({"event_id":")" + uuid_like(i, 'e') + R"(","scan_id":")" + uuid_like(i, 's') +
                                R"(","peserta_id":"P-)" + std::to_string(100000 + i % 40000) +
                                R"(","gate_id":"G1","device_id":")" + uuid_like(i % 8, 'd') +
                                R"(","action":")" + (i % 2 ? "check_out" : "check_in") +
                                R"(","occurred_at":)" + std::to_string(1700000000 + i) +
                                R"(.125,"revision":"rev-2024-05-01","presence_tracked":true})";
                       },
                       ",", "]}")});
  out.push_back({"shortest events, array form",
                 build(R"({"events":[)", [](int) { return R"(["","","","",null,"",0,null,true])"; }, ",", "]}")});
  out.push_back({"no events, a value passed over",
                 build(R"({"cursor":"c","extra":[)",
                       [](int i) { return R"({"a":)" + std::to_string(i) + R"(,"b":[true,null,"x"]})"; }, ",",
                       "]}")});
  out.push_back({"one long cursor", build(R"({"cursor":")", [](int) { return std::string(4096, 'c'); }, "", "\"}")});
  return out;
}

// The reading side, in a process of its own: prints "events cursor_bytes
// peak_growth seconds" or fails.
int read_reply(const char* url, const char* ca_file) {
  gate::set_http_ca_file_for_tests(std::filesystem::path(ca_file));
  auto client = gate::build_http_client();
  if (!client) die(client.error());
  gate::HttpRequest request;
  request.url = url;
  request.bearer_token = "bench";
  request.json_body = "{}";
  request.read_body = true;
  request.timeout = std::chrono::milliseconds(120000);
  std::optional<gate::Expected<gate::SyncResponse>> response;
  request.body_reader = [&](const gate::BodyPieces& next) { response = gate::read_sync_response(next); };

  reset_peak();
  const std::size_t before = status_bytes("VmRSS");
  const auto start = Clock::now();
  auto reply = client->post_json(request);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::size_t peak = status_bytes("VmHWM");

  if (!reply) die("no answer: " + reply.error().description);
  if (reply->body_failure) die("body not read whole: " + reply->body_failure->description);
  if (!response || !*response) die("reply refused: " + (response ? response->error() : std::string("not read")));
  const auto& r = **response;
  std::printf("%zu %zu %zu %.3f\n", r.events.size(), r.cursor ? r.cursor->size() : 0, peak - before, seconds);
  return 0;
}

struct Figures {
  std::size_t events = 0;
  std::size_t cursor = 0;
  std::size_t growth = 0;
  double seconds = 0;
};

Figures run_reader(const char* self, const std::string& url, const std::string& ca_file) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string arg0 = self;
  std::string mode = "--read";
  std::string url_arg = url;
  std::string ca_arg = ca_file;
  char* argv[] = {arg0.data(), mode.data(), url_arg.data(), ca_arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self, &actions, nullptr, argv, environ) != 0) die("cannot start the reader");
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the reader failed");
  Figures f;
  if (std::sscanf(out.c_str(), "%zu %zu %zu %lf", &f.events, &f.cursor, &f.growth, &f.seconds) != 4) {
    die("unexpected reader output: " + out);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--read") == 0) return read_reply(argv[2], argv[3]);

  gate::test::CommandCenter center;
  const std::string url = center.url("/command-center/api/attendance/gate");
  const double mib = 1024.0 * 1024.0;
  std::printf("Reading a %.0f MiB hub reply into its records (peak memory growth of the reading process)\n",
              static_cast<double>(kBody) / mib);
  bool all_met = true;
  for (const auto& shape : shapes()) {
    gate::test::ScriptedReply reply;
    reply.body = shape.body;
    center.push_reply(reply);
    const Figures f = run_reader(argv[0], url, center.ca_file().string());
    const double ratio = static_cast<double>(f.growth) / static_cast<double>(kBody);
    const bool met = ratio <= kTargetRatio;
    all_met = all_met && met;
    std::printf("  %-32s %8zu events, cursor %8zu B: peak %6.1f MiB = %.2f x body (target <= %.1f x) %s, %.2f s\n",
                shape.name, f.events, f.cursor, static_cast<double>(f.growth) / mib, ratio, kTargetRatio,
                met ? "met" : "MISSED", f.seconds);
  }
  return all_met ? 0 : 1;
}
