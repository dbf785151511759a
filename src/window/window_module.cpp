// The window module's entry (shell/window_module.hpp): the desktop window's
// GTK main loop, with the bridge, the window's channel and the single-
// instance focuser, from the window shown until the exit is requested.
#include "shell/window_module.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <type_traits>

#include "bridge/bridge.hpp"
#include "core/single_instance.hpp"
#include "diagnostics/log.hpp"
#include "platform/fs.hpp"
#include "shell/shell_commands.hpp"
#include "window/main_thread.hpp"
#include "window/main_window.hpp"
#include "window/window_channel.hpp"

namespace gate {

namespace {

// Where the page's own storage lives: beside the station's files.
std::filesystem::path web_data_dir() {
  const auto data_dir = resolve_data_dir();
  if (!data_dir) return {};
  const auto dir = *data_dir / "webview";
  create_private_dir(dir);
  return dir;
}

#ifdef GATE_TEST_HOOKS
// Test builds only: GATE_TEST_WINDOW_PROBE names a file holding the body of
// an async JavaScript function, run in the page once it has loaded; its JSON
// result is printed as "window probe: <json>".
void install_test_probe(MainWindow& window) {
  const char* file = std::getenv("GATE_TEST_WINDOW_PROBE");
  if (file == nullptr || *file == '\0') return;
  std::ifstream in(file, std::ios::binary);
  std::string body(std::istreambuf_iterator<char>(in), {});
  window.after_load(std::move(body), [](bool ok, std::string result) {
    std::printf("window probe%s: %s\n", ok ? "" : " failed", result.c_str());
    std::fflush(stdout);
  });
}
#endif

Status serve(const AppState& app, std::shared_ptr<const AppContext> context, ExitRequests& exit) {
  g_set_prgname(std::string(context->identity.identifier).c_str());
  g_set_application_name(std::string(context->identity.product_name).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail("layar " + std::string(display != nullptr ? display : "") + " tidak dapat dibuka");
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  exit.on_request([loop] { run_on_main_thread([loop] { g_main_loop_quit(loop); }); });
  {
    Bridge bridge(app);
    MainWindow window(context, web_data_dir(), [&exit] { exit.request(); });
    ShellCommands commands(bridge, window);
    WindowChannel channel(window, commands);
    // The focuser may be called from the single-instance thread until it is
    // removed; the window is reached only on the main thread, while it runs.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    install_window_focuser([&window, alive](std::string_view label) {
      if (label != kMainWindowLabel) return;
      run_on_main_thread([&window, alive] {
        if (*alive) window.present();
      });
    });
#ifdef GATE_TEST_HOOKS
    install_test_probe(window);
#endif
    window.show();
    log_diagnostic(Level::Info, stage::kStartup, "Jendela operator dibuka.");

    g_main_loop_run(loop);

    install_window_focuser({});
    *alive = false;
    bridge.stop();
  }
  // Let the web view's closing finish (its processes end, storage is kept).
  for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  g_main_loop_unref(loop);
  return {};
}

}  // namespace

}  // namespace gate

extern "C" __attribute__((visibility("default"))) int gate_window_module_serve(gate::WindowModuleCall* call) {
  static_assert(std::is_same_v<decltype(&gate_window_module_serve), gate::WindowModuleEntry>);
  if (call->abi != gate::kWindowModuleAbi) {
    call->error = "modul jendela versi " + std::to_string(gate::kWindowModuleAbi) + ", stasiun meminta versi " +
                  std::to_string(call->abi);
    return 1;
  }
  auto shown = gate::serve(*call->app, std::move(call->context), *call->exit);
  if (shown) return 0;
  call->error = std::move(shown.error());
  return 1;
}
