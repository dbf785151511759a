/*
 * Finds the window module, loads it once for the process and hands it a call record for each
 * window served. The record carries pointers to the caller's state and exit requests, so both must
 * live until the entry returns. A non-zero result becomes a failure with the text the module left
 * in the record.
 */
#include "shell/serve_window.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "platform/process.hpp"
#include "shell/window_module.hpp"

namespace gate {

namespace {

// Where an installed station keeps its window module, relative to the
// folder of its executable (set by the build from the install layout).
#ifndef GATE_WINDOW_MODULE_INSTALL_DIR
#define GATE_WINDOW_MODULE_INSTALL_DIR "../lib/gate-station"
#endif
constexpr const char* kWindowModuleInstallDir = GATE_WINDOW_MODULE_INSTALL_DIR;

// The module's entry, opened once; the module stays loaded (GTK and WebKit
// cannot be unloaded).
Expected<WindowModuleEntry> open_window_module() {
  const auto executable = current_executable();
  if (!executable) return fail("letak program stasiun tidak diketahui: " + executable.error());
  std::string tried;
  for (const auto& candidate : window_module_candidates(*executable)) {
    // With an error_code, a path that cannot be examined counts as not found instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(candidate, ec)) {
      tried += (tried.empty() ? "" : ", ") + candidate.string();
      continue;
    }
    // RTLD_NOW resolves the module's function symbols here, so a missing one is reported as a load
    // failure rather than ending the process at a later call. A file that exists but fails to load
    // ends the search; the next candidate is not tried.
    void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return fail("modul jendela " + candidate.string() + " tidak dapat dimuat: " + (why != nullptr ? why : "?"));
    }
    void* entry = ::dlsym(handle, kWindowModuleEntry);
    if (entry == nullptr) return fail("modul jendela " + candidate.string() + " tidak memuat " + kWindowModuleEntry);
    return reinterpret_cast<WindowModuleEntry>(entry);
  }
  return fail(std::string("modul jendela ") + kWindowModuleFile + " tidak ditemukan (dicari di " + tried + ")");
}

}  // namespace

std::vector<std::filesystem::path> window_module_candidates(const std::filesystem::path& executable) {
  const auto folder = executable.parent_path();
  // With the default install folder, "/opt/g/bin/station" gives
  // "/opt/g/bin/gate-station-window.so" and then "/opt/g/lib/gate-station/gate-station-window.so".
  return {folder / kWindowModuleFile, (folder / kWindowModuleInstallDir / kWindowModuleFile).lexically_normal()};
}

Status serve_window(const AppState& app, std::shared_ptr<const AppContext> context, ExitRequests& exit) {
  static std::once_flag once;
  static Expected<WindowModuleEntry> entry = fail("not opened");
  // A failure is kept like a success: later calls return the same error without searching again.
  std::call_once(once, [] { entry = open_window_module(); });
  if (!entry) return fail(entry.error());
  WindowModuleCall call;
  call.app = &app;
  call.context = std::move(context);
  call.exit = &exit;
  if ((*entry)(&call) != 0) return fail(call.error);
  return {};
}

}  // namespace gate
