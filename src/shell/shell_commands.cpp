/*
 * Routes each call from the page either to a facility handler here or to the bridge. Facility
 * calls are checked for origin and grant, then answered before invoke returns; handlers reject bad
 * arguments by throwing, and one place turns that into a failure reply. Listener registrations
 * live in a map under the mutex. An export's reply is intercepted on its way back to feed the open
 * facility's scope.
 */
#include "shell/shell_commands.hpp"

#include <utility>

#include "bridge/args.hpp"
#include "shell/capability.hpp"
#include "shell/manifest.hpp"

namespace gate {

namespace {

using nlohmann::json;

constexpr std::string_view kListen = "plugin:event|listen";
constexpr std::string_view kUnlisten = "plugin:event|unlisten";
constexpr std::string_view kIsFullscreen = "plugin:window|is_fullscreen";
constexpr std::string_view kSetFullscreen = "plugin:window|set_fullscreen";
constexpr std::string_view kOpen = "plugin:shell|open";
constexpr std::string_view kExport = "export_attendance";

// Checks ASCII ranges directly, so the locale has no influence; an empty name is invalid.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Expected<bool> NoWindow::is_fullscreen(std::string_view) { return false; }

Status NoWindow::set_fullscreen(std::string_view, bool) {
  return fail("Layar penuh hanya dapat diatur di jendela stasiun; di browser gunakan tombol layar penuh browser (F11).");
}

std::string facility_not_available_text(std::string_view command) {
  return "Perintah " + std::string(command) + " tidak tersedia di stasiun ini.";
}

ShellCommands::ShellCommands(Bridge& bridge, WindowControl& window, OpenLauncher launcher)
    : bridge_(bridge), window_(window), open_(std::move(launcher)) {}

void ShellCommands::invoke(std::string_view command, json args, const CallSource& source, ReplyFn reply) {
  if (is_facility_command(command)) {
    // A call from foreign content and a command that is not granted get the same text, and neither
    // reaches a handler.
    BridgeReply answer = (source.own_content && is_granted(command))
                             ? facility(command, args)
                             : BridgeReply::failure(not_allowed_text(command));
    try {
      reply(std::move(answer));
    } catch (...) {
      // The transport's own failure; the call counts as answered.
    }
    return;
  }
  if (command == kExport) {
    // The folder of a successful export joins the open facility's scope.
    reply = [this, reply = std::move(reply)](BridgeReply answer) {
      if (answer.ok) {
        // Parsing without exceptions turns malformed text into a value that is no object; the
        // folder is then left as it was and the reply still goes out.
        const auto result = json::parse(answer.value, nullptr, false);
        if (result.is_object() && result.contains("folder") && result["folder"].is_string()) {
          open_.remember_export_folder(result["folder"].get<std::string>());
        }
      }
      // The folder is remembered before the reply is passed on, so a page that opens it straight
      // after the answer finds it admitted.
      reply(std::move(answer));
    };
  }
  bridge_.invoke(command, std::move(args), std::move(reply));
}

// Handlers may throw ArgRejection at any point before their answer; it ends here as a failure
// reply. A command that matches no handler falls through to the last line.
BridgeReply ShellCommands::facility(std::string_view command, const json& args) {
  try {
    if (command == kListen) return listen(command, args);
    if (command == kUnlisten) return unlisten(command, args);
    if (command == kIsFullscreen || command == kSetFullscreen) return window_call(command, args);
    if (command == kOpen) return open(command, args);
  } catch (const ArgRejection& rejection) {
    return BridgeReply::failure(rejection.what());
  }
  return BridgeReply::failure(facility_not_available_text(command));
}

BridgeReply ShellCommands::listen(std::string_view command, const json& args) {
  const ArgReader reader(command, args);
  const std::string event = reader.text("event");
  if (!valid_event_name(event)) {
    throw ArgRejection(argument_rejection(command, "event",
                                          "an event name holds only letters, digits, '-', '/', ':' and '_'"));
  }
  std::lock_guard lock(mutex_);
  // Numbers are shared by all event names: listening to "a", "b" and "a" again on a new object
  // gives 1, 2 and 3, and "a" then holds 1 and 3.
  const std::uint64_t id = next_listener_++;
  listeners_[event].insert(id);
  return BridgeReply::success(id);
}

BridgeReply ShellCommands::unlisten(std::string_view command, const json& args) {
  const ArgReader reader(command, args);
  const std::string event = reader.text("event");
  const auto id = reader.optional_count("eventId");
  if (!id) throw ArgRejection(argument_rejection(command, "eventId", "expected a registration number"));
  std::lock_guard lock(mutex_);
  // Removing an unknown event or number changes nothing and still succeeds, so repeating the call
  // is harmless.
  if (const auto found = listeners_.find(event); found != listeners_.end()) {
    found->second.erase(*id);
    // The emptied entry must go, because has_listener tests only whether the name is present.
    if (found->second.empty()) listeners_.erase(found);
  }
  return BridgeReply::success(nullptr);
}

bool ShellCommands::has_listener(std::string_view event) {
  std::lock_guard lock(mutex_);
  return listeners_.find(event) != listeners_.end();
}

void ShellCommands::clear_listeners() {
  std::lock_guard lock(mutex_);
  // The counter is not reset, so a late unlisten with a number from before the clearing cannot
  // remove a newer registration.
  listeners_.clear();
}

BridgeReply ShellCommands::window_call(std::string_view command, const json& args) {
  const ArgReader reader(command, args);
  // A call without a label means the main window.
  const std::string label = reader.optional_text("label").value_or(std::string(kMainWindow.label));
  if (command == kIsFullscreen) {
    auto state = window_.is_fullscreen(label);
    return state ? BridgeReply::success(*state) : BridgeReply::failure(state.error());
  }
  const auto value = reader.optional_flag("value");
  // This tests whether a value was given, so an explicit false passes and leaves full screen.
  if (!value) throw ArgRejection(argument_rejection(command, "value", "expected true or false"));
  auto done = window_.set_fullscreen(label, *value);
  return done ? BridgeReply::success(nullptr) : BridgeReply::failure(done.error());
}

BridgeReply ShellCommands::open(std::string_view command, const json& args) {
  const ArgReader reader(command, args);
  // A given "with" is passed on, not dropped, so that the open facility can refuse it.
  auto done = open_.open(reader.text("path"), reader.optional_text("with"));
  return done ? BridgeReply::success(nullptr) : BridgeReply::failure(done.error());
}

}  // namespace gate
