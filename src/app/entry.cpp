#include "app/entry.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "diagnostics/log.hpp"
#include "platform/fs.hpp"

namespace gate {

int run(int /*argc*/, char** /*argv*/) {
  ::umask(077);
  auto data_dir = resolve_data_dir();
  if (!data_dir) {
    std::fprintf(stderr, "gate-station: %s\n", data_dir.error().c_str());
    return 1;
  }
  if (auto st = create_hidden_dir(*data_dir); !st) {
    std::fprintf(stderr, "gate-station: %s\n", st.error().c_str());
    return 1;
  }
  const auto sync_dir = *data_dir / "access-sync";
  if (auto st = create_private_dir(sync_dir); !st) {
    std::fprintf(stderr, "gate-station: %s\n", st.error().c_str());
    return 1;
  }
  if (auto path = init_diagnostics(sync_dir / "logs")) {
    log_diagnostic(Level::Info, stage::kStartup, "Log diagnostik aktif di " + path->string());
    std::printf("gate-station: diagnostics log at %s\n", path->c_str());
  }
  std::printf("gate-station: data directory %s\n", data_dir->c_str());
  return 0;
}

}  // namespace gate
