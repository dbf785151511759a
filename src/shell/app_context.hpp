#pragma once
// The application context: what the shell needs to serve the operator,
// built once per process before it serves: the identity, the window's
// settings, and the embedded UI decoded from its compressed table.
//
// The entry builds it on a thread of its own with an 8 MiB stack
// (build_app_context_on_large_stack) and waits for it; a failure ends the
// process with status 101 after one line on standard error.
#include <cstddef>
#include <memory>

#include "platform/expected.hpp"
#include "shell/assets.hpp"
#include "shell/manifest.hpp"

namespace gate {

struct AppContext {
  AppIdentity identity = kAppIdentity;
  WindowSettings window = kMainWindow;
  AssetTable assets;
};

inline constexpr std::size_t kAppContextStackBytes = 8 * 1024 * 1024;

Expected<std::shared_ptr<const AppContext>> generate_app_context();

// generate_app_context on a new thread whose stack is 8 MiB, joined before
// it returns. A thread that cannot be started is a failure too.
Expected<std::shared_ptr<const AppContext>> build_app_context_on_large_stack();

}  // namespace gate
