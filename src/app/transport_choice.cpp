/*
 * Settles how the station is served by merging the arguments, the variables seen through the
 * environment reader and the defaults, in that order of precedence. A malformed port or token is
 * not an error: the next source or a default takes its place. The result can be written out again
 * as entries that the resolver reads back, so a choice survives the trip through another process's
 * environment. The variables must therefore be read before they are removed.
 */
#include "app/transport_choice.hpp"

#include <cstdlib>

#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace gate {

namespace {

constexpr std::string_view kLoopback = "loopback";
constexpr std::string_view kWindow = "window";

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five characters at most keep the value below 100000, so the arithmetic cannot overflow:
  // "00080" gives 80, "70000" fails the range check below, "000080" fails here.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool well_formed_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool set_and_not_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

TransportChoice resolve_transport_choice(std::span<const std::string> args, const EnvironmentReader& env,
                                         std::string* warning) {
  bool headless_option = false;
  std::optional<std::uint16_t> port_option;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--headless") {
      headless_option = true;
    } else if (args[i] == "--port" && i + 1 < args.size()) {
      // The value is consumed even when it is bad, and the last --port decides: "--port 80 --port
      // x" leaves no port option.
      port_option = parse_port(args[++i]);
      if (!port_option && warning != nullptr) {
        *warning = "--port " + args[i] + " is not a port number (0 to 65535); the port is chosen as without it";
      }
    }
  }

  TransportChoice choice;
  const bool has_display = set_and_not_empty(env("DISPLAY")) || set_and_not_empty(env("WAYLAND_DISPLAY"));
  // An unset variable compares unequal to the word, so it does not force loopback.
  choice.headless = headless_option || !has_display || env(kTransportVariable) == std::string(kLoopback);

  if (port_option) {
    // An explicit --port 0 also lands here and overrides an inherited port.
    choice.port = *port_option;
  } else if (const auto inherited = env(kPortVariable)) {
    choice.port = parse_port(*inherited).value_or(0);
  }

  if (const auto inherited = env(kTokenVariable); inherited && well_formed_token(*inherited)) {
    choice.token = *inherited;
  } else {
    unsigned char bytes[32];
    random_bytes(bytes, sizeof bytes);
    choice.token = to_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  }
  return choice;
}

std::vector<std::string> transport_environment(const TransportChoice& choice) {
  return {std::string(kTransportVariable) + "=" + std::string(choice.headless ? kLoopback : kWindow),
          std::string(kPortVariable) + "=" + std::to_string(choice.port),
          std::string(kTokenVariable) + "=" + choice.token};
}

void forget_transport_variables() {
  for (const auto name : {kTransportVariable, kPortVariable, kTokenVariable}) ::unsetenv(std::string(name).c_str());
}

}  // namespace gate
