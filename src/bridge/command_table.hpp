#pragma once
// The bridge's table of the 33 commands: for each name, where it runs and
// how its arguments are decoded into the work that calls its body.
//
// Dispatch kinds:
//   Sync      one at a time, in arrival order, on the bridge's command thread
//   Immediate cancel_sync: a command of the Sync kind whose body only raises
//             an atomic flag, answered at once on the caller's thread so it
//             reaches a transfer even while another Sync command runs
//   Offloaded reset_sync_bindings: decoded on the command thread like a Sync
//             command, but its sync pass runs on a blocking worker so that
//             scans never queue behind a whole pass; answered when it ends
//   Blocking  a task on the runtime that decodes, then runs the work on the
//             blocking pool; an abnormal end of the work is answered with
//             the command's prefix followed by the failure's description
//   Task      a task on the runtime that decodes and runs the work (the
//             work blocks on the network, so it too is handed to the
//             blocking pool)
#include <functional>
#include <span>
#include <string_view>

#include "bridge/args.hpp"
#include "bridge/reply.hpp"
#include "state/app_state.hpp"

namespace gate {

enum class CommandKind { Sync, Immediate, Offloaded, Blocking, Task };

// A command's body with its decoded arguments bound; may throw on an
// abnormal end.
using CommandWork = std::function<BridgeReply()>;

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  // Decodes the arguments in table order (throws ArgRejection) and binds
  // them with a copy of the state.
  CommandWork (*prepare)(const AppState& app, const ArgReader& args);
  // Blocking kind only: the text before the description of an abnormal end.
  std::string_view failure_prefix = {};
};

std::span<const CommandSpec> command_table();

// The exact, case-sensitive name; none for a name outside the table.
const CommandSpec* find_command(std::span<const CommandSpec> table, std::string_view name);

}  // namespace gate
