// The command-center stand-in of the browser tests as a program: an HTTPS
// server on 127.0.0.1 with a CA made at start, answering every request with
// 200 and an empty attendance reply (which the heartbeat accepts as well).
//
//   gate_e2e_command_center
//
// Prints one JSON line {"port": ..., "ca": "<CA file>"} when it serves, then
// one JSON line per request it received: {"method", "path", "authorization",
// "body"}. Ends on SIGTERM or SIGINT, removing its certificates.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/http/command_center.hpp"

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    const bool help = arg == "--help" || arg == "-h";
    std::fputs("usage: gate_e2e_command_center\n"
               "Serves HTTPS on 127.0.0.1 until SIGTERM or SIGINT; prints {\"port\", \"ca\"}, then one line per request.\n",
               help ? stdout : stderr);
    return help ? 0 : 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the server starts its thread, so only sigtimedwait takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  gate::test::CommandCenter center;
  gate::test::ScriptedReply reply;
  reply.body = R"({"cursor":"e2e-1","events":[]})";
  center.set_default_reply(reply);
  std::printf("%s\n", nlohmann::json{{"port", center.port()}, {"ca", center.ca_file().string()}}.dump().c_str());
  std::fflush(stdout);

  std::size_t printed = 0;
  const timespec period{0, 100'000'000};
  for (;;) {
    const int taken = sigtimedwait(&stop, nullptr, &period);
    const auto requests = center.requests();
    for (; printed < requests.size(); ++printed) {
      const auto& r = requests[printed];
      std::printf("%s\n", nlohmann::json{{"method", r.method},
                                         {"path", r.path},
                                         {"authorization", r.header("authorization")},
                                         {"body", r.body}}
                              .dump()
                              .c_str());
    }
    std::fflush(stdout);
    if (taken == SIGTERM || taken == SIGINT) return 0;
  }
}
