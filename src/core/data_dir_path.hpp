#pragma once
// The command get_data_dir_path: where the station keeps its files.
#include <string>

#include "state/app_state.hpp"
#include "platform/expected.hpp"

namespace gate {

// The access-sync directory as text; bytes that are not valid UTF-8 become
// U+FFFD. Failures: the accessor's texts ("Direktori access-sync belum
// siap.", the poisoned-lock text).
Expected<std::string> get_data_dir_path(const AppState& app);

}  // namespace gate
