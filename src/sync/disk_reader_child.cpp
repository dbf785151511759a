// The child's side of the disk reader: one operation on a disk repository,
// answered as JSON lines on the standard output.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <mutex>

#include "config/sync_config.hpp"
#include "platform/test_point.hpp"
#include "platform/child_process.hpp"
#include "sync/clone_privacy.hpp"
#include "sync/disk_reader.hpp"
#include "sync/disk_repository.hpp"
#include "sync/disk_candidates.hpp"
#include "sync/disk_repository_check.hpp"
#include "sync/git_handles.hpp"
#include "sync/local_source.hpp"
#include "sync/progress.hpp"
#include "diagnostics/redact.hpp"
#include "sync/remote_callbacks.hpp"
#include "sync/remote_open.hpp"
#include "sync/transport.hpp"
#include "sync/transfer_fsync.hpp"
#include "sync/transfer_watch.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

std::mutex g_out_mutex;

void write_line(const nlohmann::json& j) {
  const std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(g_out_mutex);
  write_output_line(line);
}

// Tells the station what the reader does next, named as the station's
// texts name it ("Disk … menanggapi, tetapi <step> …" when it takes too
// long).
void report_step(const std::string& step) {
  write_line({{"step", step}});
  if (test_point_armed()) reach_test_point("disk reader", step);
}

// " (packed-refs <size>)" when the repository's packed reference list is
// large enough to explain a slow step (a MiB or more), else nothing.
std::string packed_refs_hint(const fs::path& folder) {
  constexpr std::uint64_t kLarge = 1024 * 1024;
  for (const fs::path& file : {folder / "packed-refs", folder / ".git" / "packed-refs"}) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
    const auto size = fs::file_size(file, ec);
    if (!ec && size >= kLarge) return " (packed-refs " + size_text(size) + ")";
  }
  return "";
}

struct Answer {
  nlohmann::json result;
  std::optional<std::pair<std::string, std::string>> error;  // category, message
};

Answer failed(std::string message, std::string category = "git") {
  return Answer{nullptr, std::make_pair(std::move(category), std::move(message))};
}

std::optional<std::uint64_t> parse_count(const std::string& word) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return v;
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
  report_step("pemeriksaan berkas repository-nya");
  if (auto refused = check_disk_repository_files(folder); !refused) return failed(refused.error());
  report_step("pembacaan referensi dan snapshot-nya" + packed_refs_hint(folder));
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
  report_step("pemeriksaan berkas repository-nya");
  if (auto refused = check_disk_repository_files(folder); !refused) return failed(refused.error());
  report_step("pembacaan referensinya" + packed_refs_hint(folder));
  nlohmann::json out{{"head", nullptr}};
  if (auto disk = open_disk_repository(folder)) {
    if (auto head = head_branch(disk->get())) out["head"] = *head;
  }
  return Answer{out, std::nullopt};
}

SyncConfig config_for(const std::string& url) {
  SyncConfig config = default_sync_config();
  config.repository_url = url;
  config.repository_mirrors.clear();
  return config;
}

// The new clone: a private repository holding the disk's object files and
// the remote origin; its branches come with seed-fetch. No clone through
// libgit2, which always takes every tag too: a disk holding a million tags
// would write a million reference files into the station's clone.
// `available` and `reserve`: the free space of the station's file system as
// the station saw it ("-" when unknown) and the reserve to keep.
Answer seed_clone_op(const std::string& url, const fs::path& clone_dir, const std::string& available,
                     const std::string& reserve) {
  const fs::path folder = local_source_path(url).value_or(fs::path());
  report_step("pemeriksaan berkas repository-nya");
  if (auto refused = check_disk_repository_files(folder); !refused) return failed(refused.error());
  // What is no repository at all is refused as a clone would refuse it.
  if (auto disk = open_disk_repository(folder); !disk) return failed("Penyalinan dari disk gagal: " + disk.error());
  // Only the disk's object files are copied (never linked), as they are,
  // instead of being packed anew through the transport; their sizes are
  // summed before anything is written. A disk repository that borrows
  // objects from another folder, or cannot be copied as it stands, gets
  // its objects through the transport in seed-fetch, so that the clone
  // holds every object itself and never depends on the disk.
  report_step("pendaftaran berkas objeknya");
  std::optional<ObjectFiles> local = local_object_files(url);
  if (local) {
    if (auto room = check_copy_room("disk " + path_text(folder), local->bytes, parse_count(available),
                                    parse_count(reserve).value_or(0));
        !room) {
      return failed(room.error());
    }
    report_step("penyalinan " + std::to_string(local->files.size()) + " berkas objeknya (" + size_text(local->bytes) +
                ")");
  }
  git_repository* raw = nullptr;
  const int rc = local ? create_repository_with_objects(&raw, clone_dir.c_str(), 0, &*local)
                       : create_private_repository(&raw, clone_dir.c_str(), 0, nullptr);
  if (rc != 0) return failed("Penyalinan dari disk gagal: " + redact_secret_text(git_last_error_text()));
  GitRepository clone(raw);
  git_remote* remote = nullptr;
  if (git_remote_create(&remote, clone.get(), "origin", url.c_str()) != 0) {
    return failed("Penyalinan dari disk gagal: " + redact_secret_text(git_last_error_text()));
  }
  git_remote_free(remote);
  return Answer{nlohmann::json::object(), std::nullopt};
}

// `fresh`: the clone was made by seed-clone just now, so this fetch
// completes the copy and fails with the copy's text.
Answer seed_fetch_op(const std::string& url, const fs::path& clone_dir, const fs::path& sync_dir, bool fresh) {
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
  // Branches only, no tag that follows them (see seed_clone_op).
  options.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  // Reading the disk's reference list is most of the work when it is long.
  report_step("pengambilan branch-nya" + packed_refs_hint(local_source_path(url).value_or(fs::path())));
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
  if (rc != 0) {
    return failed((fresh ? "Penyalinan dari disk gagal: " : "Objek dari disk gagal disalin: ") +
                  redact_secret_text(git_last_error_text()));
  }
  return Answer{{{"stats", stats}}, std::nullopt};
}

Answer run_operation(std::span<const std::string> args) {
  const auto arg = [&args](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  const std::string op = arg(0);
  if (op == "read") return read_op(arg(1), parse_versions(args.subspan(std::min<std::size_t>(2, args.size()))));
  if (op == "seed-inspect") return seed_inspect_op(arg(1));
  if (op == "seed-clone") return seed_clone_op(arg(1), arg(2), arg(4), arg(5));
  if (op == "seed-fetch") return seed_fetch_op(arg(1), arg(2), arg(3), arg(4) == "fresh");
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
