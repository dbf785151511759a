#pragma once
// Everything the page may call, whichever transport carries it: the command
// bridge's own commands, and the facility commands ("plugin:...") checked
// against the capability (capability.hpp) and answered here.
//
//   plugin:event|listen      {event, handler, target} -> the registration's
//                            number; unlisten {event, eventId} -> null. The
//                            window delivers an event to its page only while
//                            the page has a registration for its name.
//   plugin:window|is_fullscreen {label} -> boolean; set_fullscreen {label,
//                            value} -> null. Through the window's control;
//                            over loopback the page is no window: it is
//                            never full screen and the switch is refused.
//   plugin:shell|open        {path, with} -> null, within the open facility's
//                            scope (open_facility.hpp)
// Other granted facility commands answer that they are not available here.
// Application commands go to the bridge unchanged; the folder a successful
// export_attendance reports is handed to the open facility's scope.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/bridge.hpp"
#include "platform/expected.hpp"
#include "shell/open_facility.hpp"

namespace gate {

// The window facility as the page sees it.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // None when there is no window of that label.
  virtual Expected<bool> is_fullscreen(std::string_view label) = 0;
  virtual Status set_fullscreen(std::string_view label, bool value) = 0;
};

// The loopback transport's answer: the page lives in a browser, not in a
// window of the station.
class NoWindow : public WindowControl {
 public:
  Expected<bool> is_fullscreen(std::string_view label) override;
  Status set_fullscreen(std::string_view label, bool value) override;
};

// "Perintah <command> tidak tersedia di stasiun ini."
std::string facility_not_available_text(std::string_view command);

// Where one call comes from.
struct CallSource {
  // The station's own content (its page in the window "main", or a client
  // that passed the loopback transport's access checks).
  bool own_content = true;
};

class ShellCommands {
 public:
  // `bridge` and `window` must outlive this object.
  ShellCommands(Bridge& bridge, WindowControl& window, OpenLauncher launcher = launch_desktop_opener);
  ShellCommands(const ShellCommands&) = delete;
  ShellCommands& operator=(const ShellCommands&) = delete;

  // Answers every call exactly once through `reply` (facility commands on
  // the calling thread, application commands as the bridge does).
  void invoke(std::string_view command, nlohmann::json args, const CallSource& source, ReplyFn reply);

  EventHub& events() { return bridge_.events(); }

  // Whether a registration for this event exists.
  bool has_listener(std::string_view event);
  // Drops every registration (the window's page was loaded anew).
  void clear_listeners();

 private:
  BridgeReply facility(std::string_view command, const nlohmann::json& args);
  BridgeReply listen(std::string_view command, const nlohmann::json& args);
  BridgeReply unlisten(std::string_view command, const nlohmann::json& args);
  BridgeReply window_call(std::string_view command, const nlohmann::json& args);
  BridgeReply open(std::string_view command, const nlohmann::json& args);

  Bridge& bridge_;
  WindowControl& window_;
  OpenFacility open_;

  std::mutex mutex_;
  std::uint64_t next_listener_ = 1;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
};

}  // namespace gate
