// The transport choice from the command line and the station's environment,
// and its round trip through the environment a relaunched station inherits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "app/transport_choice.hpp"
#include "support/common/env_guard.hpp"

namespace gate::test {
namespace {

using Env = std::map<std::string, std::string>;

EnvironmentReader reader(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

const std::string kToken(64, 'a');

TEST(TransportChoice, OptionsBeforeEnvironmentAndNoDisplayMeansLoopback) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    bool headless;
    std::uint16_t port;
    bool warned = false;
  };
  const Env x11 = {{"DISPLAY", ":0"}};
  const std::vector<Case> cases = {
      {{}, x11, false, 0},
      {{}, {{"WAYLAND_DISPLAY", "wayland-0"}}, false, 0},
      {{}, {}, true, 0},
      {{}, {{"DISPLAY", ""}}, true, 0},
      {{"--headless"}, x11, true, 0},
      {{"--HEADLESS", "--headless=1"}, x11, false, 0},
      {{"--port", "8080"}, x11, false, 8080},
      {{"--port", "65535", "--headless"}, x11, true, 65535},
      {{"--port", "65536"}, x11, false, 0, true},
      {{"--port", "-1"}, x11, false, 0, true},
      {{"--port", "80a"}, x11, false, 0, true},
      {{"--port"}, x11, false, 0},
      {{"unrelated", "--verbose"}, x11, false, 0},
      {{}, {{"DISPLAY", ":0"}, {"GATE_STATION_TRANSPORT", "loopback"}, {"GATE_STATION_PORT", "4567"}}, true, 4567},
      {{}, {{"DISPLAY", ":0"}, {"GATE_STATION_TRANSPORT", "window"}}, false, 0},
      {{}, {{"GATE_STATION_TRANSPORT", "window"}}, true, 0},
      {{"--port", "9000"}, {{"DISPLAY", ":0"}, {"GATE_STATION_PORT", "4567"}}, false, 9000},
      {{}, {{"DISPLAY", ":0"}, {"GATE_STATION_PORT", "99999"}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + testing::PrintToString(c.env));
    std::string warning;
    const auto choice = resolve_transport_choice(c.args, reader(c.env), &warning);
    EXPECT_EQ(choice.headless, c.headless);
    EXPECT_EQ(choice.port, c.port);
    EXPECT_EQ(!warning.empty(), c.warned) << warning;
  }
}

TEST(TransportChoice, TokenIsInheritedWhenWellFormedAndOtherwiseNew) {
  const auto a = resolve_transport_choice({}, reader({}));
  const auto b = resolve_transport_choice({}, reader({}));
  EXPECT_EQ(a.token.size(), 64u);
  EXPECT_EQ(a.token.find_first_not_of("0123456789abcdef"), std::string::npos) << a.token;
  EXPECT_NE(a.token, b.token);

  EXPECT_EQ(resolve_transport_choice({}, reader({{"GATE_STATION_TOKEN", kToken}})).token, kToken);
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                std::string(63, 'a') + "g", std::string()}) {
    const auto choice = resolve_transport_choice({}, reader({{"GATE_STATION_TOKEN", bad}}));
    EXPECT_NE(choice.token, bad);
    EXPECT_EQ(choice.token.size(), 64u);
  }
}

// The watchdog's environment brings the choice back to a station started
// without arguments; the station's own environment keeps none of it.
TEST(TransportChoice, WatchdogEnvironmentBringsTheChoiceBack) {
  EnvGuard env;
  for (const char* name : {"GATE_STATION_TRANSPORT", "GATE_STATION_PORT", "GATE_STATION_TOKEN"}) env.set(name, nullptr);
  const auto as_reader = [](const std::vector<std::string>& entries) {
    std::map<std::string, std::string> vars{{"DISPLAY", ":0"}};
    for (const auto& e : entries) vars[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    return reader(vars);
  };
  for (const auto& args : {std::vector<std::string>{"--headless", "--port", "4100"}, std::vector<std::string>{}}) {
    const auto first = resolve_transport_choice(args, reader({{"DISPLAY", ":0"}}));
    EXPECT_EQ(resolve_transport_choice({}, as_reader(transport_environment(first))), first);
  }

  env.set("GATE_STATION_TOKEN", std::string(64, 'a').c_str());
  env.set("GATE_STATION_PORT", "4100");
  env.set("GATE_STATION_TRANSPORT", "loopback");
  forget_transport_variables();
  for (const char* name : {"GATE_STATION_TRANSPORT", "GATE_STATION_PORT", "GATE_STATION_TOKEN"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace gate::test
