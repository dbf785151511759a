/*
 * Turns the directory accessor's path into valid UTF-8 text and passes its error on.
 */
#include "core/data_dir_path.hpp"

#include "platform/text.hpp"

namespace gate {

Expected<std::string> get_data_dir_path(const AppState& app) {
  auto dir = access_sync_dir(app);
  if (!dir) return fail(dir.error());
  return to_valid_utf8(dir->native());
}

}  // namespace gate
