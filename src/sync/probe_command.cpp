// The command probe_repository_sources: every configured source probed in
// turn, the primary first, never in parallel.
#include "sync/commands.hpp"
#include "sync/transport.hpp"

namespace gate {

Expected<nlohmann::ordered_json> probe_repository_sources_command(const AppState& app) {
  auto sync_dir = access_sync_dir(app);
  if (!sync_dir) return fail(sync_dir.error());
  auto config = current_config(app);
  if (!config) return fail(config.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  const auto sources = source_list(*config);
  for (std::size_t i = 0; i < sources.size(); ++i) out.push_back(to_json(probe_source(*sync_dir, *config, sources[i], i)));
  return out;
}

}  // namespace gate
