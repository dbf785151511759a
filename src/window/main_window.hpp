#pragma once
// The desktop window "main": a GTK window holding one WebKit web view that
// shows the embedded operator UI from the station's own URI scheme
// (gate://station/), so the page has one stable origin whose local storage
// survives restarts (kept under <data dir>/webview).
//
// - Title "Gate Velastor", opened maximized, 1024 x 700 when restored and no
//   smaller; decorations on; the page's zoom stays at 100 %; the developer
//   tools only in builds with assertions.
// - Every response of the scheme carries the page's Content-Security-
//   Policy; a path outside the asset table answers the page.
// - Navigation of any frame to another origin is refused, and no new window
//   is ever opened.
// - Closing the window asks for the orderly exit (it stays open until the
//   serving loop ends).
//
// All of it lives on the GTK main thread: create it there, call it there.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "shell/app_context.hpp"
#include "shell/shell_commands.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace gate {

// Whether a URI belongs to the station's own origin (gate://station).
bool is_own_origin(std::string_view uri);

class MainWindow : public WindowControl {
 public:
  // `web_data_dir` keeps the page's storage; `on_close` runs when the
  // operator closes the window.
  MainWindow(std::shared_ptr<const AppContext> context, const std::filesystem::path& web_data_dir,
             std::function<void()> on_close);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  WebKitWebView* view() const { return view_; }

  // Shows the window and loads the page.
  void show();
  // Brings the window to the front with the input focus.
  void present();

  Expected<bool> is_fullscreen(std::string_view label) override;
  Status set_fullscreen(std::string_view label, bool value) override;

  // Runs whenever a new page is committed (a reload starts the page anew).
  void on_new_page(std::function<void()> callback);

  // Runs `body` (the body of an async JavaScript function) in the page once
  // it has finished loading, and hands its JSON result (or the failure
  // text) to `done`. For the window tests.
  void after_load(std::string body, std::function<void(bool ok, std::string result)> done);

  struct Signals;

 private:
  void run_pending_script();

  std::shared_ptr<const AppContext> context_;
  std::function<void()> on_close_;
  std::function<void()> on_new_page_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool fullscreen_ = false;
  bool loaded_ = false;
  std::string pending_script_;
  std::function<void(bool, std::string)> pending_done_;
};

}  // namespace gate
