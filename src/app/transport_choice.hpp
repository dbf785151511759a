#pragma once
// How the station serves its operator: the desktop window, or the loopback
// HTTP transport (a browser on this machine), its port and its access token.
//
// The choice comes from the command line (`--headless`, `--port N`; every
// other argument is ignored) and, for what the command line leaves open,
// from the variables a station hands to its watchdog (GATE_STATION_TRANSPORT,
// GATE_STATION_PORT, GATE_STATION_TOKEN). A station the watchdog starts
// again has no arguments and those variables, so it comes back the way it
// ran and a browser left open on it keeps working. Nothing of this is
// written to a file, and only the watchdog's environment carries it: the
// station removes the variables from its own environment once it has read
// them, so no other program it starts (a browser or mail client the open
// facility starts, a disk reader) ever sees the token.
//
// Without a display (neither DISPLAY nor WAYLAND_DISPLAY set) the loopback
// transport is used whatever was asked. The token is taken from the
// environment when it holds a well-formed one, else made anew: 32 random
// bytes as 64 lowercase hex digits.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gate {

inline constexpr std::string_view kTransportVariable = "GATE_STATION_TRANSPORT";  // "loopback" or "window"
inline constexpr std::string_view kPortVariable = "GATE_STATION_PORT";
inline constexpr std::string_view kTokenVariable = "GATE_STATION_TOKEN";

struct TransportChoice {
  bool headless = false;    // the loopback HTTP transport instead of the window
  std::uint16_t port = 0;   // 0: any free port
  std::string token;        // 64 lowercase hex digits

  bool operator==(const TransportChoice&) const = default;
};

// Reads one environment variable; none when unset.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
std::optional<std::string> process_environment(std::string_view name);

// `args` are the arguments after the program name. A `--port` whose value
// is not a number from 0 to 65535 counts as not given; `warning` (when not
// null) then receives a line saying so.
TransportChoice resolve_transport_choice(std::span<const std::string> args, const EnvironmentReader& env,
                                         std::string* warning = nullptr);

// The choice as the three "NAME=value" entries of the watchdog's
// environment.
std::vector<std::string> transport_environment(const TransportChoice& choice);

// Removes the three variables from the process's own environment. Call
// before other threads start (the environment is not guarded against
// concurrent readers).
void forget_transport_variables();

}  // namespace gate
