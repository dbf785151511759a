// The child's side of the disk reader: one operation on a disk repository,
// answered as JSON lines on the standard output.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <mutex>

#include "config/sync_config.hpp"
#include "platform/child_process.hpp"
#include "sync/clone_privacy.hpp"
#include "sync/disk_reader.hpp"
#include "sync/disk_repository.hpp"
#include "sync/disk_repository_check.hpp"
#include "sync/git_handles.hpp"
#include "sync/progress.hpp"
#include "diagnostics/redact.hpp"
#include "sync/remote_callbacks.hpp"
#include "sync/remote_open.hpp"
#include "sync/transport.hpp"
#include "sync/transfer_fsync.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

std::mutex g_out_mutex;

void write_line(const nlohmann::json& j) {
  const std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(g_out_mutex);
  write_output_line(line);
}

struct Answer {
  nlohmann::json result;
  std::optional<std::pair<std::string, std::string>> error;  // category, message
};

Answer failed(std::string message, std::string category = "git") {
  return Answer{nullptr, std::make_pair(std::move(category), std::move(message))};
}

std::vector<std::uint32_t> parse_versions(std::span<const std::string> words) {
  std::vector<std::uint32_t> out;
  for (const auto& word : words) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec == std::errc() && end == word.data() + word.size()) out.push_back(v);
  }
  return out;
}

Answer read_op(const fs::path& folder, const std::vector<std::uint32_t>& versions) {
  if (auto refused = check_disk_repository_files(folder); !refused) return failed(refused.error());
  auto read = read_disk_repository(folder, versions);
  if (!read) return failed(read.error().message, read.error().category);
  nlohmann::json gate_ids = nlohmann::json::array();
  for (const auto& g : read->gates) gate_ids.push_back(g.id);
  return Answer{{{"commit", read->commit},
                 {"revision", read->manifest.revision},
                 {"generatedAt", read->manifest.generated_at},
                 {"participantCount", read->manifest.counts.participants},
                 {"gateIds", gate_ids}},
                std::nullopt};
}

Answer seed_inspect_op(const fs::path& folder) {
  if (auto refused = check_disk_repository_files(folder); !refused) return failed(refused.error());
  nlohmann::json out{{"head", nullptr}, {"borrows", false}};
  if (auto disk = open_disk_repository(folder)) {
    if (auto head = head_branch(disk->get())) out["head"] = *head;
    std::error_code ec;
    out["borrows"] = fs::exists(fs::path(git_repository_path(disk->get())) / "objects" / "info" / "alternates", ec);
  }
  return Answer{out, std::nullopt};
}

SyncConfig config_for(const std::string& url) {
  SyncConfig config = default_sync_config();
  config.repository_url = url;
  config.repository_mirrors.clear();
  return config;
}

Answer seed_clone_op(const std::string& url, const fs::path& clone_dir, const fs::path& sync_dir, bool borrows) {
  ProgressThrottle throttle("seed");
  auto callbacks = build_remote_callbacks(sync_dir, config_for(url), url, &throttle);
  git_clone_options options = GIT_CLONE_OPTIONS_INIT;
  options.fetch_opts = build_fetch_options(*callbacks);
  // The working tree changes only through an activation.
  options.checkout_opts.checkout_strategy = GIT_CHECKOUT_NONE;
  // The disk is a local folder: its object files are copied as they are
  // (never linked), as libgit2 clones a local path, instead of being packed
  // anew through the transport. A disk repository that borrows objects from
  // another folder goes through the transport, so that the clone holds
  // every object itself and never depends on the disk.
  options.local = borrows ? GIT_CLONE_NO_LOCAL : GIT_CLONE_LOCAL_NO_LINKS;
  // No reflogs and private modes, as every clone of the station.
  options.repository_cb = &create_private_repository;
  git_repository* raw = nullptr;
  if (git_clone(&raw, url.c_str(), clone_dir.c_str(), &options) != 0) {
    return failed("Penyalinan dari disk gagal: " + redact_secret_text(git_last_error_text()));
  }
  git_repository_free(raw);
  return Answer{nlohmann::json::object(), std::nullopt};
}

Answer seed_fetch_op(const std::string& url, const fs::path& clone_dir, const fs::path& sync_dir) {
  git_repository* raw_repo = nullptr;
  if (git_repository_open(&raw_repo, clone_dir.c_str()) != 0) return failed(git_last_error_text());
  GitRepository clone(raw_repo);
  auto created = url_remote(clone.get(), url);
  if (!created) return failed("Remote disk gagal disiapkan: " + redact_secret_text(created.error()));
  GitRemote remote = std::move(*created);
  ProgressThrottle throttle("seed");
  auto callbacks = build_remote_callbacks(sync_dir, config_for(url), url, &throttle);
  git_fetch_options options = build_fetch_options(*callbacks);
  options.prune = GIT_FETCH_NO_PRUNE;
  char refspec[] = "+refs/heads/*:refs/seed/*";
  char* refspecs[] = {refspec};
  const git_strarray specs{refspecs, 1};
  int rc = 0;
  {
    TransferFsyncScope flushed;
    rc = git_remote_fetch(remote.get(), &specs, &options, nullptr);
  }
  nlohmann::json stats = nlohmann::json::object();
  if (const git_indexer_progress* s = git_remote_stats(remote.get())) {
    stats = {{"received_bytes", s->received_bytes},
             {"received_objects", s->received_objects},
             {"indexed_objects", s->indexed_objects},
             {"total_objects", s->total_objects}};
  }
  if (rc != 0) return failed("Objek dari disk gagal disalin: " + redact_secret_text(git_last_error_text()));
  return Answer{{{"stats", stats}}, std::nullopt};
}

Answer run_operation(std::span<const std::string> args) {
  const auto arg = [&args](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  const std::string op = arg(0);
  if (op == "read") return read_op(arg(1), parse_versions(args.subspan(std::min<std::size_t>(2, args.size()))));
  if (op == "seed-inspect") return seed_inspect_op(arg(1));
  if (op == "seed-clone") return seed_clone_op(arg(1), arg(2), arg(3), arg(4) == "1");
  if (op == "seed-fetch") return seed_fetch_op(arg(1), arg(2), arg(3));
  return failed("operasi pembaca disk tidak dikenal: " + op, "internal");
}

}  // namespace

int disk_reader_main(std::span<const std::string> args) {
  configure_libgit2();
  // A disk repository is read as it is: never with the settings of the
  // station user's own git configuration.
  for (const int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL,
                          GIT_CONFIG_LEVEL_PROGRAMDATA}) {
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
  }
  install_progress_sink([](const SyncProgress& p) { write_line({{"progress", to_json(p)}}); });
  const Answer answer = run_operation(args);
  if (answer.error) {
    write_line({{"error", {{"category", answer.error->first}, {"message", answer.error->second}}}});
  } else {
    write_line({{"result", answer.result}});
  }
  install_progress_sink(nullptr);
  return 0;
}

}  // namespace gate
