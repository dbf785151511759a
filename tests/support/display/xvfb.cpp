/*
 * Starts an Xvfb server as a child process and talks to it as an ordinary X client. The
 * constructor blocks until the server reports its display number through a pipe, so the name is
 * usable as soon as the object exists. Each window search or close request opens its own
 * short-lived connection and walks the window tree from the root. The destructor asks the server
 * to end, then kills it if it lingers.
 */
#include "support/display/xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace gate::test {

namespace {

// A window without a name gives an empty string. The property's bytes are taken as they are, with
// no conversion from its encoding.
std::string window_title(Display* display, Window window) {
  XTextProperty property;
  if (XGetWMName(display, window, &property) == 0 || property.value == nullptr) return {};
  std::string title(reinterpret_cast<const char*>(property.value), property.nitems);
  XFree(property.value);
  return title;
}

// IsViewable holds only when the window and all its ancestors are mapped, so a mapped child of a
// hidden window does not count.
bool viewable(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

// The first shown window (depth first below the root) with this title; a
// toolkit's hidden helper windows may carry the title too.
std::optional<Window> find_window(Display* display, Window parent, const std::string& title) {
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, parent, &root_return, &parent_return, &children, &count) == 0) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    if (window_title(display, children[i]) == title && viewable(display, children[i])) {
      found = children[i];
    } else {
      // A window that has the title but is not viewable is still searched, since a shown window
      // may lie below it.
      found = find_window(display, children[i], title);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Runs `work` with a connection to the display; false when none opens.
bool with_display(const std::string& name, const std::function<bool(Display*)>& work) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return false;
  const bool result = work(display);
  XCloseDisplay(display);
  return result;
}

}  // namespace

XvfbDisplay::XvfbDisplay() {
  int fds[2];
  // The pipe is made without close-on-exec because Xvfb must inherit the write end under the
  // number passed to it.
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const std::string displayfd = std::to_string(fds[1]);
  // -displayfd: Xvfb picks a free display number itself.
  std::vector<std::string> words = {"Xvfb", "-displayfd", displayfd, "-screen", "0", "1280x800x24",
                                    "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, which is why rc and not errno goes to strerror
  // below.
  const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error(std::string("Xvfb cannot start: ") + std::strerror(rc));
  }
  pid_ = pid;
  // Xvfb writes its display number once it accepts connections.
  std::string number;
  // The loop ends at the newline, or at end of file if Xvfb exits early. End of file can arrive
  // only because the parent has closed its own write end.
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not report its display");
  }
  name_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Gives the server about two seconds (100 tries, 20 ms apart) to end after SIGTERM; a successful
  // waitpid also reaps it.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool XvfbDisplay::wait_for_window(const std::string& title, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The check runs before the deadline is tested, so even a zero timeout looks once. A failed
  // connection counts as not found and is tried again.
  do {
    const bool found = with_display(name_, [&](Display* display) {
      return find_window(display, DefaultRootWindow(display), title).has_value();
    });
    if (found) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool XvfbDisplay::close_window(const std::string& title) {
  return with_display(name_, [&](Display* display) {
    const auto window = find_window(display, DefaultRootWindow(display), title);
    if (!window) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 means the data is read as longs: first the protocol atom, then a timestamp.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(display, *window, False, NoEventMask, &event);
    // Waits until the server has processed the request before the connection closes. The true
    // result means the request was sent, not that the window has gone.
    XSync(display, False);
    return true;
  });
}

}  // namespace gate::test
