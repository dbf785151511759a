#include "core/single_instance.hpp"

#include <exception>
#include <mutex>

namespace gate {

namespace {

struct Focuser {
  std::mutex mutex;
  WindowFocuser focuser;
};

Focuser& focuser() {
  // Never destroyed: a second start may report while the process ends.
  static auto* instance = new Focuser();
  return *instance;
}

}  // namespace

void install_window_focuser(WindowFocuser callback) {
  std::lock_guard lock(focuser().mutex);
  focuser().focuser = std::move(callback);
}

void focus_existing_instance(const AppState& /*app*/, const std::vector<std::string>& /*args*/,
                             const std::filesystem::path& /*cwd*/) {
  WindowFocuser callback;
  {
    std::lock_guard lock(focuser().mutex);
    callback = focuser().focuser;
  }
  if (!callback) return;
  try {
    callback(kMainWindowLabel);
  } catch (const std::exception&) {
    // A window that cannot take the focus is left as it is.
  }
}

}  // namespace gate
