#pragma once
// The window's one message channel between the page and the station,
// carrying the loopback transport's envelope:
//
//   page -> station   window.webkit.messageHandlers.gate.postMessage(
//                       JSON.stringify({id, cmd, args}))
//   station -> page   the message's reply: the envelope as JSON text,
//                     {"ok":true,"value":v} or {"ok":false,"error":"text"}
//   events            window.__gateIpc.event(name, payloadJson), run in the
//                     page for each event the page has a registration for
//
// A call is taken only while the window shows the station's own origin
// (its page is the only content: frames are refused by the page's policy
// and navigation elsewhere is refused); otherwise it is refused as not
// allowed and nothing runs. Answers and events that arrive after the
// channel is closed are dropped.
#include <cstdint>
#include <memory>

#include "window/main_window.hpp"
#include "shell/shell_commands.hpp"

namespace gate {

inline constexpr const char* kWindowChannelName = "gate";

class WindowChannel {
 public:
  // On the GTK main thread; both must outlive the channel.
  WindowChannel(MainWindow& window, ShellCommands& commands);
  ~WindowChannel();
  WindowChannel(const WindowChannel&) = delete;
  WindowChannel& operator=(const WindowChannel&) = delete;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::uint64_t subscription_ = 0;
  unsigned long handler_ = 0;
};

}  // namespace gate
