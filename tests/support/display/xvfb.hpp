#pragma once
// A private X display for tests of the station's window: an Xvfb server on
// a free display number, ended by its pid when the object goes away.
//
//   XvfbDisplay display;                    // throws when Xvfb cannot start
//   home.env["DISPLAY"] = display.name();   // ":7"
//   ASSERT_TRUE(display.wait_for_window("Gate Velastor", 30s));
//   display.close_window("Gate Velastor");  // as a window manager's close button
#include <chrono>
#include <string>

namespace gate::test {

class XvfbDisplay {
 public:
  XvfbDisplay();
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  const std::string& name() const { return name_; }

  // Waits until a top-level window with this title exists.
  bool wait_for_window(const std::string& title, std::chrono::milliseconds timeout);
  // Sends the window the request a window manager sends when the operator
  // clicks its close button (WM_DELETE_WINDOW); false when there is no such
  // window.
  bool close_window(const std::string& title);

 private:
  int pid_ = -1;
  std::string name_;
};

}  // namespace gate::test
