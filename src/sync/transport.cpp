#include "sync/transport.hpp"

#include <chrono>
#include <mutex>
#include <system_error>

#include "diagnostics/log.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "sync/git_handles.hpp"
#include "sync/progress.hpp"
#include "sync/redact.hpp"
#include "sync/remote_callbacks.hpp"
#include "sync/socket_stream.hpp"
#include "sync/sync_support.hpp"

namespace gate {

namespace fs = std::filesystem;

#if LIBGIT2_VER_MAJOR > 1 || (LIBGIT2_VER_MAJOR == 1 && LIBGIT2_VER_MINOR >= 7)
#define GATE_LIBGIT2_HAS_TIMEOUTS 1
#else
#define GATE_LIBGIT2_HAS_TIMEOUTS 0
#endif

void ensure_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
#if !GATE_LIBGIT2_HAS_TIMEOUTS
    register_timeout_stream();
#endif
  });
}

void configure_libgit2() {
  ensure_libgit2();
#if GATE_LIBGIT2_HAS_TIMEOUTS
  git_libgit2_opts(GIT_OPT_SET_SERVER_CONNECT_TIMEOUT, 15000);
  git_libgit2_opts(GIT_OPT_SET_SERVER_TIMEOUT, 60000);
#endif
  git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
}

nlohmann::ordered_json to_json(const SourceProbe& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["url"] = p.url;
  out["position"] = p.position;
  out["is_mirror"] = p.is_mirror;
  out["transport"] = p.transport;
  out["reachable"] = p.reachable;
  out["elapsed_seconds"] = p.elapsed_seconds;
  out["commit"] = json_or_null(p.commit);
  out["error"] = json_or_null(p.error);
  return out;
}

std::vector<std::string> source_list(const SyncConfig& config) {
  std::vector<std::string> out;
  out.reserve(1 + config.repository_mirrors.size());
  out.push_back(config.repository_url);
  for (const auto& m : config.repository_mirrors) out.push_back(m);
  return out;
}

Expected<git_oid> resolve_default_branch_text(git_repository* repo, const std::optional<std::string>& advertised);

namespace {

// The failure text of a network operation: the bound our socket stream hit
// when there was one (the layers above it replace it with vaguer texts),
// else libgit2's message; redacted either way.
std::string redacted_git_error() {
  if (auto note = take_stream_timeout_note()) return redact_secret_text(*note);
  return redact_secret_text(git_last_error_text());
}

std::string join_records(const std::vector<std::string>& records) {
  std::string out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += " | ";
    out += records[i];
  }
  return out;
}

std::unexpected<std::string> log_and_fail(Level level, std::string text) {
  log_diagnostic(level, stage::kGit, text);
  return fail(std::move(text));
}

// Clone stage: every source in turn into an emptied clone directory.
Expected<GitRepository> clone_stage(const fs::path& sync_dir, const SyncConfig& config,
                                    const std::vector<std::string>& sources, const fs::path& clone_dir) {
  std::vector<std::string> records;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::size_t n = i + 1;
    log_diagnostic(Level::Info, stage::kGit,
                   "Clone awal dari sumber ke-" + std::to_string(n) + " ke " + clone_dir.string());
    if (auto st = remove_dir_tree(clone_dir); !st) {
      return log_and_fail(Level::Error, "Repository lokal gagal dibersihkan: " + st.error());
    }
    ProgressThrottle throttle("clone");
    auto callbacks = build_remote_callbacks(sync_dir, config, sources[i], &throttle);
    git_clone_options options = GIT_CLONE_OPTIONS_INIT;
    // No checkout: the working tree is written only by an activation, which
    // checks the validated tree out before HEAD moves.
    options.checkout_opts.checkout_strategy = GIT_CHECKOUT_NONE;
    options.fetch_opts = build_fetch_options(*callbacks);
    publish_sync_progress(boundary_progress("clone", false));
    clear_stream_timeout_note();
    git_repository* raw = nullptr;
    const int rc = git_clone(&raw, sources[i].c_str(), clone_dir.c_str(), &options);
    const std::string error = rc != 0 ? redacted_git_error() : std::string();
    publish_sync_progress(boundary_progress("clone", true));
    if (rc == 0) return GitRepository(raw);
    if (take_sync_cancel()) return log_and_fail(Level::Error, std::string(kCloneCancelledText));
    records.push_back("sumber ke-" + std::to_string(n) + ": " + error);
  }
  return log_and_fail(Level::Error, "Clone awal gagal dari seluruh " + std::to_string(sources.size()) +
                                        " sumber — " + join_records(records));
}

Expected<GitRemote> lookup_origin(git_repository* repo) {
  git_remote* raw = nullptr;
  if (git_remote_lookup(&raw, repo, "origin") != 0) {
    return fail("Remote origin tidak ditemukan: " + redacted_git_error());
  }
  return GitRemote(raw);
}

std::string commit_subject(git_repository* repo, const git_oid& oid) {
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo, &oid) != 0) return "";
  GitCommit commit(raw);
  const char* summary = git_commit_summary(commit.get());
  return summary != nullptr ? summary : "";
}

struct SourceFetch {
  git_oid oid;
  std::optional<std::string> advertised;
};

// Fetch stage for one source: steps that fail return the source's text.
Expected<SourceFetch> fetch_one(const fs::path& sync_dir, const SyncConfig& config, git_repository* repo,
                                const std::string& url) {
  auto remote = lookup_origin(repo);
  if (!remote) return fail(remote.error());
  const char* current = git_remote_url(remote->get());
  if (current == nullptr || url != current) {
    if (git_remote_set_url(repo, "origin", url.c_str()) != 0) {
      return fail("URL remote gagal diperbarui: " + redacted_git_error());
    }
    remote = lookup_origin(repo);
    if (!remote) return fail(remote.error());
  }

  SourceFetch out{};
  {
    auto callbacks = build_remote_callbacks(sync_dir, config, url);
    git_remote_callbacks cbs = GIT_REMOTE_CALLBACKS_INIT;
    callbacks->apply(cbs);
    git_proxy_options proxy = GIT_PROXY_OPTIONS_INIT;
    clear_stream_timeout_note();
    if (git_remote_connect(remote->get(), GIT_DIRECTION_FETCH, &cbs, &proxy, nullptr) != 0) {
      const std::string error = redacted_git_error();
      git_remote_disconnect(remote->get());
      return fail("Koneksi ke remote gagal: " + error);
    }
    GitBuffer branch;
    if (git_remote_default_branch(&branch.buf, remote->get()) == 0 && branch.buf.ptr != nullptr) {
      std::string name(branch.buf.ptr, branch.buf.size);
      if (is_valid_utf8(name)) out.advertised = std::move(name);
    }
    git_remote_disconnect(remote->get());
  }

  ProgressThrottle throttle("fetch");
  auto callbacks = build_remote_callbacks(sync_dir, config, url, &throttle);
  git_fetch_options options = build_fetch_options(*callbacks);
  options.prune = GIT_FETCH_PRUNE;
  git_strarray no_refspecs{nullptr, 0};
  clear_stream_timeout_note();
  const int rc = git_remote_fetch(remote->get(), &no_refspecs, &options, nullptr);
  std::string failure;
  if (rc != 0) {
    const std::string error = redacted_git_error();
    failure = take_sync_cancel() ? std::string(kFetchCancelledText) : "Fetch gagal: " + error;
  }
  const git_indexer_progress* stats = git_remote_stats(remote->get());
  SyncProgress closing = boundary_progress("fetch", true);
  if (stats != nullptr) {
    closing.received_bytes = stats->received_bytes;
    closing.received_objects = stats->received_objects;
    closing.indexed_objects = stats->indexed_objects;
    closing.total_objects = stats->total_objects;
  }
  publish_sync_progress(closing);
  if (rc != 0) return fail(failure);

  auto resolved = resolve_default_branch_text(repo, out.advertised);
  if (!resolved) return fail(resolved.error());
  out.oid = *resolved;
  return out;
}

Expected<FetchedRevision> fetch_from_sources_text(const fs::path& sync_dir, const SyncConfig& config) {
  ensure_libgit2();
  const std::vector<std::string> sources = source_list(config);
  const fs::path clone_dir = sync_dir / std::string(kCloneDirName);

  GitRepository repo;
  std::error_code ec;
  (void)fs::symlink_status(clone_dir / ".git", ec);
  if (ec) {
    auto cloned = clone_stage(sync_dir, config, sources, clone_dir);
    if (!cloned) return fail(cloned.error());
    repo = std::move(*cloned);
  } else {
    log_diagnostic(Level::Debug, stage::kGit, "Membuka clone lokal di " + clone_dir.string());
    git_repository* raw = nullptr;
    if (git_repository_open(&raw, clone_dir.c_str()) != 0) {
      return log_and_fail(Level::Error, "Repository lokal tidak dapat dibuka: " + redacted_git_error());
    }
    repo.reset(raw);
  }

  std::vector<std::string> records;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    publish_sync_progress(boundary_progress("fetch", false));
    auto fetched = fetch_one(sync_dir, config, repo.get(), sources[i]);
    if (!fetched) {
      records.push_back("sumber ke-" + std::to_string(i + 1) + ": " + fetched.error());
      continue;
    }
    const std::string commit = oid_hex(fetched->oid);
    log_diagnostic(Level::Info, stage::kGit,
                   "Fetch selesai — branch=" + fetched->advertised.value_or("(tidak diiklankan)") +
                       " commit=" + commit + " subject=" + commit_subject(repo.get(), fetched->oid));
    if (i > 0) {
      log_diagnostic(Level::Warn, stage::kGit,
                     "Sumber utama tidak dapat dihubungi; mirror ke-" + std::to_string(i) +
                         " dipakai untuk siklus ini. Kegagalan sebelumnya: " + join_records(records));
    }
    return FetchedRevision{commit, sources[i], i > 0};
  }
  return log_and_fail(Level::Error, "Semua " + std::to_string(sources.size()) +
                                        " sumber repository gagal dihubungi — " + join_records(records));
}

}  // namespace

SnapshotResult<FetchedRevision> fetch_from_sources(const fs::path& sync_dir, const SyncConfig& config) {
  auto fetched = fetch_from_sources_text(sync_dir, config);
  if (!fetched) return snapshot_fail("git", std::move(fetched.error()));
  return std::move(*fetched);
}

SnapshotResult<git_oid> resolve_default_branch(git_repository* repo, const std::optional<std::string>& advertised) {
  auto oid = resolve_default_branch_text(repo, advertised);
  if (!oid) return snapshot_fail("git", std::move(oid.error()));
  return *oid;
}

Expected<git_oid> resolve_default_branch_text(git_repository* repo, const std::optional<std::string>& advertised) {
  std::vector<std::string> candidates;
  if (advertised) {
    std::string_view name = *advertised;
    if (name.starts_with("refs/heads/")) name.remove_prefix(11);
    candidates.push_back("refs/remotes/origin/" + std::string(name));
  }
  candidates.emplace_back("refs/remotes/origin/HEAD");
  candidates.emplace_back("refs/remotes/origin/main");
  candidates.emplace_back("refs/remotes/origin/master");
  for (const auto& candidate : candidates) {
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, repo, candidate.c_str()) == 0) {
      GitObject obj(raw);
      return *git_object_id(obj.get());
    }
  }
  git_reference_iterator* raw_iter = nullptr;
  bool any = false;
  if (git_reference_iterator_glob_new(&raw_iter, repo, "refs/remotes/origin/*") == 0) {
    GitReferenceIterator iter(raw_iter);
    git_reference* ref = nullptr;
    if (git_reference_next(&ref, iter.get()) == 0) {
      git_reference_free(ref);
      any = true;
    }
  }
  if (!any) return fail(std::string(kRemoteEmptyText));
  return fail(std::string(kDefaultBranchUnknownText));
}

SourceProbe probe_source(const fs::path& sync_dir, const SyncConfig& config, const std::string& url,
                         std::uint64_t position) {
  ensure_libgit2();
  const auto start = std::chrono::steady_clock::now();
  SourceProbe out;
  out.url = redact_secret_text(url);
  out.position = position;
  out.is_mirror = position != 0;
  out.transport = is_ssh_url(url) ? "ssh" : "https";

  git_remote* raw = nullptr;
  if (git_remote_create_detached(&raw, url.c_str()) != 0) {
    out.error = redacted_git_error();
  } else {
    GitRemote remote(raw);
    auto callbacks = build_remote_callbacks(sync_dir, config, url);
    git_remote_callbacks cbs = GIT_REMOTE_CALLBACKS_INIT;
    callbacks->apply(cbs);
    git_proxy_options proxy = GIT_PROXY_OPTIONS_INIT;
    clear_stream_timeout_note();
    if (git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, &cbs, &proxy, nullptr) != 0) {
      out.error = redacted_git_error();
    } else {
      const git_remote_head** heads = nullptr;
      size_t count = 0;
      if (git_remote_ls(&heads, &count, remote.get()) != 0) {
        out.error = redacted_git_error();
      } else {
        out.reachable = true;
        for (size_t i = 0; i < count; ++i) {
          const std::string_view name = heads[i]->name != nullptr ? heads[i]->name : "";
          if (name == "HEAD" || name == "refs/heads/main") {
            out.commit = oid_hex(heads[i]->oid);
            break;
          }
        }
      }
    }
    git_remote_disconnect(remote.get());
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  out.elapsed_seconds = std::chrono::duration<double>(elapsed).count();
  return out;
}

std::size_t delete_refs_matching(git_repository* repo, const std::string& glob) {
  std::vector<std::string> names;
  git_reference_iterator* raw_iter = nullptr;
  if (git_reference_iterator_glob_new(&raw_iter, repo, glob.c_str()) != 0) return 0;
  {
    GitReferenceIterator iter(raw_iter);
    for (;;) {
      git_reference* ref = nullptr;
      const int rc = git_reference_next(&ref, iter.get());
      if (rc != 0) break;  // the end, or an error the iterator cannot step over
      GitReference owned(ref);
      const char* name = git_reference_name(owned.get());
      if (name != nullptr && is_valid_utf8(name)) names.emplace_back(name);
    }
  }
  std::size_t deleted = 0;
  for (const auto& name : names) {
    git_reference* ref = nullptr;
    if (git_reference_lookup(&ref, repo, name.c_str()) != 0) continue;
    GitReference owned(ref);
    if (git_reference_delete(owned.get()) == 0) ++deleted;
  }
  return deleted;
}

}  // namespace gate
