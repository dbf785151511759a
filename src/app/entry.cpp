#include "app/entry.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "app/admin_password.hpp"
#include "config/sync_config.hpp"
#include "diagnostics/log.hpp"
#include "platform/fs.hpp"
#include "sync/redact.hpp"
#include "sync/transport.hpp"

namespace gate {

namespace {

// "None", or Some("value") for a present identifier.
std::string optional_word(const std::optional<std::string>& value) {
  return value ? "Some(\"" + *value + "\")" : std::string("None");
}

std::string versions_text(const std::vector<std::uint32_t>& versions) {
  std::string out = "[";
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(versions[i]);
  }
  return out + "]";
}

// A start that cannot go on: the reason on standard error and in the
// diagnostics log.
int stop_start(const std::string& message) {
  log_diagnostic(Level::Error, stage::kStartup, message);
  std::fprintf(stderr, "gate-station: %s\n", message.c_str());
  return 1;
}

}  // namespace

int run(int /*argc*/, char** /*argv*/) {
  // Everything the station writes is private to its user.
  ::umask(077);

  // Git transport options (timeouts, repository-owner validation off) come
  // first, before anything can touch a repository.
  configure_libgit2();

  auto data_dir = resolve_data_dir();
  if (!data_dir) return stop_start(data_dir.error());
  if (auto st = create_hidden_dir(*data_dir); !st) return stop_start(st.error());
  const auto sync_dir = *data_dir / "access-sync";
  if (auto st = create_private_dir(sync_dir); !st) return stop_start(st.error());

  // Without a file the log keeps its entries in memory only.
  if (auto path = init_diagnostics(sync_dir / "logs")) {
    log_diagnostic(Level::Info, stage::kStartup, "Log diagnostik aktif di " + path->string());
  }
  log_diagnostic(Level::Info, stage::kGit,
                 "libgit2 siap — validasi kepemilikan repository dinonaktifkan (dukungan disk FAT/exFAT).");

  // A configuration that cannot be read stops the start and is left as it is.
  const auto config_path = sync_dir / "config.json";
  auto config = load_config(config_path);
  if (!config) return stop_start(config.error());

  if (ensure_device_id(*config)) {
    if (auto st = save_config(*config, config_path); !st) return stop_start(st.error());
    log_diagnostic(Level::Info, stage::kStartup,
                   "Perangkat ini diberi identitas device=" + optional_word(config->device_id) +
                       " — beberapa perangkat dapat melayani satu gate, dan ini yang membedakannya.");
  }
  log_diagnostic(Level::Info, stage::kStartup,
                 "Konfigurasi dimuat — gate=" + optional_word(config->gate_id) +
                     " device=" + optional_word(config->device_id) +
                     " url=" +
                     redact_secret_text(config->repository_url, url_secrets({config->repository_url})) +
                     " interval=" + std::to_string(config->poll_interval_seconds) +
                     "s skemaDidukung=" + versions_text(config->supported_schema_versions));

  if (!config->gate_id) {
    log_diagnostic(Level::Warn, stage::kStartup,
                   "Gate belum diprovisioning; gate fail-closed sampai administrator mengisi ID gate.");
  }
  log_diagnostic(Level::Debug, stage::kStartup, "Direktori access-sync: " + sync_dir.string());

  if (!admin_password_configured()) {
    log_diagnostic(Level::Warn, stage::kStartup,
                   "Kata sandi administrator belum diatur (GATE_ADMIN_PASSWORD_SHA256); "
                   "tampilan administrator tetap terkunci.");
  }

  const auto page = get_diagnostic_log({});
  std::printf("gate-station: data directory %s\n", data_dir->c_str());
  if (!page["path"].is_null()) {
    std::printf("gate-station: diagnostics log %s\n", page["path"].get<std::string>().c_str());
  } else {
    std::printf("gate-station: diagnostics log in memory only\n");
  }
  std::printf("gate-station: configuration %s (gate %s, device %s)\n", config_path.c_str(),
              config->gate_id ? config->gate_id->c_str() : "not provisioned",
              config->device_id ? config->device_id->c_str() : "-");
  if (!admin_password_configured()) {
    std::printf("gate-station: administrator password not configured; administrator views stay locked\n");
  }
  return 0;
}

}  // namespace gate
