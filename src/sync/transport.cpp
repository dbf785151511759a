/*
 * Clones or fetches a Git repository from an ordered list of sources, probes single sources, and
 * deletes references by glob. fetch_from_sources runs the text-returning steps: clone_stage when
 * the clone directory has no usable .git entry, otherwise an open, then fetch_one per source until
 * one succeeds. Inner helpers fail with plain strings, and the public functions wrap them in the
 * "git" category. A TransferWatch has to be alive on the calling thread during the libgit2 network
 * calls, and its note must be read before it goes out of scope. Failures of single sources collect
 * in records, which are joined when no source is left.
 */
#include "sync/transport.hpp"

#include <chrono>
#include <mutex>
#include <system_error>

#include "diagnostics/log.hpp"
#include "platform/clock.hpp"
#include "platform/disk_space.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "sync/clone_open.hpp"
#include "sync/clone_privacy.hpp"
#include "sync/git_handles.hpp"
#include "sync/local_object_copy.hpp"
#include "sync/local_source.hpp"
#include "sync/progress.hpp"
#include "sync/received_pack.hpp"
#include "diagnostics/redact.hpp"
#include "sync/remote_callbacks.hpp"
#include "sync/remote_open.hpp"
#include "sync/socket_stream.hpp"
#include "sync/sync_support.hpp"
#include "sync/transfer_fsync.hpp"
#include "sync/transfer_watch.hpp"

namespace gate {

namespace fs = std::filesystem;

#if LIBGIT2_VER_MAJOR > 1 || (LIBGIT2_VER_MAJOR == 1 && LIBGIT2_VER_MINOR >= 7)
#define GATE_LIBGIT2_HAS_TIMEOUTS 1
#else
#define GATE_LIBGIT2_HAS_TIMEOUTS 0
#endif

// Safe to call from several threads at once: call_once makes latecomers wait until the first
// caller has finished the setup. Entry points call it before they touch libgit2, because its other
// functions need git_libgit2_init first.
void ensure_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
#if !GATE_LIBGIT2_HAS_TIMEOUTS
    // Comes after the init in the same once-block, so no caller returns from here with the library
    // ready but the bounded stream still unregistered.
    register_timeout_stream();
#endif
  });
}

namespace {

// 64 MiB is 67108864 bytes; at about 40 bytes per entry, a tree of some 1.6 million entries still
// fits.
constexpr std::size_t kCachedTreeLimit = 64ull * 1024 * 1024;

}  // namespace

// The options live in libgit2's global state, so the library is initialised before the first one
// is set. Return codes are dropped, and an option that is refused leaves its previous value in
// force.
void configure_libgit2() {
  ensure_libgit2();
#if GATE_LIBGIT2_HAS_TIMEOUTS
  // Both values are milliseconds: 15 s to connect, then 60 s of waiting on the server.
  git_libgit2_opts(GIT_OPT_SET_SERVER_CONNECT_TIMEOUT, 15000);
  git_libgit2_opts(GIT_OPT_SET_SERVER_TIMEOUT, 60000);
#endif
  git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
  // A photo folder's tree (some 40 bytes per participant) is read by the
  // validation, the checkout guard, the working-tree survey and the
  // checkout of every activation; beyond libgit2's default limit of 4 KiB
  // each of them would read and hash it anew.
  git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, GIT_OBJECT_TREE, kCachedTreeLimit);
}

// The keys appear in the order they are assigned here, because ordered_json keeps insertion order.
// The url is written as it stands, so the probe must already hold its redacted form.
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

// Index 0 is the primary and index k is the k-th mirror. fetch_from_sources_text relies on this
// when it derives from_mirror and the mirror number from the index.
std::vector<std::string> source_list(const SyncConfig& config) {
  std::vector<std::string> out;
  out.reserve(1 + config.repository_mirrors.size());
  out.push_back(config.repository_url);
  for (const auto& m : config.repository_mirrors) out.push_back(m);
  return out;
}

// Declared ahead because fetch_one, inside the unnamed namespace, calls it before its definition.
// The declaration stays outside that namespace so that both name the same function.
Expected<git_oid> resolve_default_branch_text(git_repository* repo, const std::optional<std::string>& advertised);

// Compares stripped forms, since the stored URL has lost its user information. If two configured
// sources differ only in user information, the earlier one is returned. The result may carry a
// password.
std::string configured_source_for(const SyncConfig& config, std::string_view stored_url) {
  for (const auto& source : source_list(config)) {
    if (strip_url_userinfo(source) == stored_url) return source;
  }
  return std::string(stored_url);
}

namespace {

// The secrets that may appear in texts of this configuration's transfers.
std::vector<std::string> config_secrets(const SyncConfig& config) { return url_secrets(source_list(config)); }

// The failure text of a network operation: the bound the transfer hit when
// there was one (the layers above the socket replace it with vaguer texts),
// else libgit2's message; redacted either way.
std::string redacted_git_error(const TransferWatch* watch, const std::vector<std::string>& secrets) {
  // The note is looked at first because it names the bound that stopped the transfer. Without a
  // watch, or when no bound was hit, the thread's last libgit2 error is used, so no other libgit2
  // call should come between the failure and this function.
  if (watch != nullptr) {
    if (auto note = watch->note()) return redact_secret_text(*note, secrets);
  }
  return redact_secret_text(git_last_error_text(), secrets);
}

std::string redacted_git_error(const std::vector<std::string>& secrets) {
  return redacted_git_error(nullptr, secrets);
}

// Two records "a" and "b" give "a | b"; a single record stays as it is and an empty list gives an
// empty string.
std::string join_records(const std::vector<std::string>& records) {
  std::string out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += " | ";
    out += records[i];
  }
  return out;
}

// Logs and returns the same text without redacting it, so callers must pass text whose secrets are
// already hidden.
std::unexpected<std::string> log_and_fail(Level level, std::string text) {
  log_diagnostic(level, stage::kGit, text);
  return fail(std::move(text));
}

// Clone stage: every source in turn into an emptied clone directory. The
// clone stores the source without user information; the full URL reaches
// libgit2 only in memory (RemoteCallbacks).
Expected<GitRepository> clone_stage(const fs::path& sync_dir, const SyncConfig& config,
                                    const std::vector<std::string>& sources, const fs::path& clone_dir,
                                    const std::vector<std::string>& secrets) {
  // One entry for each source that failed, numbered from 1, for the final failure text.
  std::vector<std::string> records;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::size_t n = i + 1;
    log_diagnostic(Level::Info, stage::kGit,
                   "Clone awal dari sumber ke-" + std::to_string(n) + " ke " + clone_dir.string());
    // Cleared before each attempt, since git_clone refuses an existing directory that is not empty
    // and an earlier attempt may have left files. A failure here ends the stage, because the next
    // source would need the same directory.
    if (auto st = remove_dir_tree(clone_dir); !st) {
      return log_and_fail(Level::Error, "Repository lokal gagal dibersihkan: " + st.error());
    }
    std::string error;
    git_repository* raw = nullptr;
    int rc = 0;
    {
      // The inner block ends the span and restores the previous watch before the result is handled
      // below.
      ProgressSpan span("clone");
      (void)release_damaged_clone_room(sync_dir);
      // A local source's object files are copied: their sizes are known
      // before anything is written.
      std::optional<ObjectFiles> local = local_object_files(sources[i]);
      // The general floor is checked first; a local source must also pass the check that takes its
      // known size, the space available now and the same floor.
      Status room = ensure_free_disk_space(sync_dir);
      if (room && local) {
        room = check_copy_room(redact_secret_text(sources[i], secrets), local->bytes,
                               available_disk_bytes(sync_dir), transfer_limits().min_free_disk_bytes);
      }
      if (!room) {
        // Lack of space counts as a failure of this source only: it is recorded below and the next
        // source is tried.
        rc = -1;
        error = room.error();
      } else {
        // The throttle and the callbacks are named objects in this block so that they outlive
        // git_clone, whose options refer to them.
        ProgressThrottle throttle("clone");
        auto callbacks = build_remote_callbacks(sync_dir, config, sources[i], &throttle);
        git_clone_options options = GIT_CLONE_OPTIONS_INIT;
        options.fetch_opts = build_fetch_options(*callbacks);
        // No checkout: the working tree is written only by an activation,
        // which checks the validated tree out before HEAD moves.
        options.checkout_opts.checkout_strategy = GIT_CHECKOUT_NONE;
        options.repository_cb = &create_private_repository;
        // Keeps libgit2 from bypassing the transport for a source that is a local path.
        options.local = GIT_CLONE_NO_LOCAL;
        if (local) {
          options.repository_cb = &create_repository_with_objects;
          // The payload points into `local`, which is declared in the enclosing block and so stays
          // valid for the whole clone.
          options.repository_cb_payload = &*local;
        }
        TransferWatch watch(/*cancellable=*/true);
        TransferFsyncScope flushed;
        rc = git_clone(&raw, strip_url_userinfo(sources[i]).c_str(), clone_dir.c_str(), &options);
        // Read while the watch is still in scope, before anything else can replace libgit2's last
        // error.
        if (rc != 0) error = redacted_git_error(&watch, secrets);
      }
    }
    if (rc == 0) {
      keep_clone_private(clone_dir, /*whole_tree=*/true);
      // The handle takes ownership of raw, which the caller then moves into its own handle.
      return GitRepository(raw);
    }
    // Looked at only after a failed attempt. A cancel ends the whole stage instead of moving on to
    // the next source, and its text replaces the records.
    if (take_sync_cancel()) return log_and_fail(Level::Error, std::string(kCloneCancelledText));
    records.push_back("sumber ke-" + std::to_string(n) + ": " + error);
  }
  return log_and_fail(Level::Error, "Clone awal gagal dari seluruh " + std::to_string(sources.size()) +
                                        " sumber — " + join_records(records));
}

Expected<OriginRemote> lookup_origin(git_repository* repo, const std::vector<std::string>& secrets) {
  auto origin = open_origin_remote(repo);
  if (!origin) return fail("Remote origin tidak ditemukan: " + redact_secret_text(origin.error(), secrets));
  return origin;
}

// Used for a log line only, so an object that is missing or is not a commit gives an empty subject
// instead of a failure.
std::string commit_subject(git_repository* repo, const git_oid& oid) {
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo, &oid) != 0) return "";
  GitCommit commit(raw);
  const char* summary = git_commit_summary(commit.get());
  return summary != nullptr ? summary : "";
}

// advertised stays empty when the source names no default branch or names one that is not valid
// UTF-8; oid is then found among the fallback references.
struct SourceFetch {
  git_oid oid;
  std::optional<std::string> advertised;
};

// Fetch stage for one source: steps that fail return the source's text.
// The opening progress report is out already; `span` closes it on every path.
Expected<SourceFetch> fetch_one(const fs::path& sync_dir, const SyncConfig& config, git_repository* repo,
                                const std::string& url, const std::vector<std::string>& secrets,
                                ProgressSpan& span) {
  auto origin = lookup_origin(repo, secrets);
  if (!origin) return fail(origin.error());
  // The configuration holds the stripped URL, so the comparison uses that form and an unchanged
  // source causes no write.
  const std::string stored = strip_url_userinfo(url);
  const char* current = git_remote_url(origin->remote.get());
  if (current == nullptr || stored != current) {
    if (git_remote_set_url(repo, "origin", stored.c_str()) != 0) {
      return fail("URL remote gagal diperbarui: " + redacted_git_error(secrets));
    }
    // git_remote_set_url changes the configuration but not a remote already loaded, so origin is
    // looked up again; otherwise the connect below would still use the old URL.
    origin = lookup_origin(repo, secrets);
    if (!origin) return fail(origin.error());
  }
  const GitRemote* remote = &origin->remote;

  SourceFetch out{};
  {
    // A first connection serves only to ask for the default branch; the fetch below builds its own
    // callbacks and watch.
    auto callbacks = build_remote_callbacks(sync_dir, config, url);
    git_remote_callbacks cbs = GIT_REMOTE_CALLBACKS_INIT;
    callbacks->apply(cbs);
    git_proxy_options proxy = GIT_PROXY_OPTIONS_INIT;
    TransferWatch watch(/*cancellable=*/true);
    if (git_remote_connect(remote->get(), GIT_DIRECTION_FETCH, &cbs, &proxy, nullptr) != 0) {
      // Taken before the disconnect, since later libgit2 calls may overwrite the last error.
      const std::string error = redacted_git_error(&watch, secrets);
      git_remote_disconnect(remote->get());
      if (take_sync_cancel()) return fail(std::string(kFetchCancelledText));
      return fail("Koneksi ke remote gagal: " + error);
    }
    GitBuffer branch;
    // Must be asked while the remote is connected. A failure here is not an error, because the
    // branch can still be found from the tracking references after the fetch.
    if (git_remote_default_branch(&branch.buf, remote->get()) == 0 && branch.buf.ptr != nullptr) {
      std::string name(branch.buf.ptr, branch.buf.size);
      if (is_valid_utf8(name)) out.advertised = std::move(name);
    }
    git_remote_disconnect(remote->get());
  }

  int rc = 0;
  std::string failure;
  (void)release_damaged_clone_room(sync_dir);
  // Checked again for each source. The connection above needed no room for a pack, but the fetch
  // does.
  if (auto room = ensure_free_disk_space(sync_dir); !room) {
    rc = -1;
    failure = "Fetch gagal: " + room.error();
  } else {
    ProgressThrottle throttle("fetch");
    auto callbacks = build_remote_callbacks(sync_dir, config, url, &throttle);
    git_fetch_options options = build_fetch_options(*callbacks);
    // Removes tracking references whose branch is gone at the source. Without it, a stale
    // origin/main could still match in resolve_default_branch_text.
    options.prune = GIT_FETCH_PRUNE;
    TransferWatch watch(/*cancellable=*/true);
    // From a source on this machine the objects are copied first; the
    // fetch then finds the tips present and only moves the references.
    const auto copied = copy_from_local_source(repo, *origin->refspecs->get(), url,
                                               options.callbacks.transfer_progress, options.callbacks.payload);
    // The fetch goes on without the handler, so a failed installation is only a debug message.
    if (auto handler = install_received_pack_handler(repo); !handler) {
      log_diagnostic(Level::Debug, stage::kGit, "Penyimpan pack tidak terpasang: " + handler.error());
    }
    TransferFsyncScope flushed;
    rc = git_remote_fetch(remote->get(), origin->refspecs->get(), &options, nullptr);
    if (rc != 0) {
      // The error text is built first, then the cancel flag is taken; a cancel outranks whatever
      // error the broken transfer left behind.
      const std::string error = redacted_git_error(&watch, secrets);
      // libgit2 removes the pack it was writing when a transfer fails.
      failure = take_sync_cancel() ? std::string(kFetchCancelledText) : "Fetch gagal: " + error;
    }
    // Copied objects never pass through the remote's counters, so the copy supplies them: 120
    // copied objects are reported as 120 total, 120 indexed and 120 received. With nothing copied,
    // the remote's own statistics are used if there are any.
    if (copied && copied->objects > 0) {
      span.set_counts(TransferStats{copied->objects, copied->objects, copied->objects, copied->bytes});
    } else if (const git_indexer_progress* stats = git_remote_stats(remote->get())) {
      span.set_counts(TransferStats{stats->total_objects, stats->indexed_objects, stats->received_objects,
                                    static_cast<std::uint64_t>(stats->received_bytes)});
    }
  }
  // Closed before rc is looked at, so the final counts go out for a failed fetch as well.
  span.finish();
  if (rc != 0) return fail(failure);

  auto resolved = resolve_default_branch_text(repo, out.advertised);
  if (!resolved) return fail(resolved.error());
  out.oid = *resolved;
  return out;
}

// A fresh clone goes through the fetch loop too, starting again at the primary even if a mirror
// supplied the clone. That loop sets the origin URL and finds the commit to return.
Expected<FetchedRevision> fetch_from_sources_text(const fs::path& sync_dir, const SyncConfig& config) {
  ensure_libgit2();
  const std::vector<std::string> sources = source_list(config);
  const std::vector<std::string> secrets = config_secrets(config);
  const fs::path clone_dir = sync_dir / std::string(kCloneDirName);

  GitRepository repo;
  std::error_code ec;
  (void)fs::symlink_status(clone_dir / ".git", ec);
  if (ec) {
    auto cloned = clone_stage(sync_dir, config, sources, clone_dir, secrets);
    if (!cloned) return fail(cloned.error());
    repo = std::move(*cloned);
  } else {
    log_diagnostic(Level::Debug, stage::kGit, "Membuka clone lokal di " + clone_dir.string());
    git_repository* raw = nullptr;
    if (git_repository_open(&raw, clone_dir.c_str()) != 0) {
      return log_and_fail(Level::Error, "Repository lokal tidak dapat dibuka: " + redacted_git_error(secrets));
    }
    repo.reset(raw);
    // Needed only for a clone that was already there; a new one is created from the stripped URL.
    scrub_clone_secrets(repo.get());
  }

  std::vector<std::string> records;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // The lambda limits the span to this one source, so it is closed before the log lines below.
    Expected<SourceFetch> fetched = [&] {
      ProgressSpan span("fetch");
      return fetch_one(sync_dir, config, repo.get(), sources[i], secrets, span);
    }();
    // Runs before the result is looked at, so files written by a fetch that then failed are
    // covered as well.
    keep_clone_private(clone_dir, /*whole_tree=*/false);
    if (!fetched) {
      records.push_back("sumber ke-" + std::to_string(i + 1) + ": " + fetched.error());
      continue;
    }
    const std::string commit = oid_hex(fetched->oid);
    log_diagnostic(Level::Info, stage::kGit,
                   "Fetch selesai — branch=" + fetched->advertised.value_or("(tidak diiklankan)") +
                       " commit=" + commit + " subject=" + commit_subject(repo.get(), fetched->oid));
    // Here i counts mirrors, while the records count sources: i = 1 is "mirror ke-1" in this
    // message but "sumber ke-2" in a record.
    if (i > 0) {
      log_diagnostic(Level::Warn, stage::kGit,
                     "Sumber utama tidak dapat dihubungi; mirror ke-" + std::to_string(i) +
                         " dipakai untuk siklus ini. Kegagalan sebelumnya: " + join_records(records));
    }
    // The URL is the configured one, with any user information still in it, so it has to be masked
    // before it is shown.
    return FetchedRevision{commit, sources[i], i > 0};
  }
  return log_and_fail(Level::Error, "Semua " + std::to_string(sources.size()) +
                                        " sumber repository gagal dihubungi — " + join_records(records));
}

}  // namespace

// The fetch is handed over as a callable, so that the clone can be dealt with before it runs.
// Whatever text comes back is wrapped here once, in the "git" category.
SnapshotResult<FetchedRevision> fetch_from_sources(const fs::path& sync_dir, const SyncConfig& config,
                                                   std::span<const GuardedCommit> kept) {
  // A clone that cannot be fetched into (a first clone killed part-way, or
  // one that cannot be read) is set aside first, whoever fetches.
  auto fetched =
      fetch_past_unusable_clone(sync_dir, kept, [&] { return fetch_from_sources_text(sync_dir, config); });
  if (!fetched) return snapshot_fail("git", std::move(fetched.error()));
  return std::move(*fetched);
}

SnapshotResult<git_oid> resolve_default_branch(git_repository* repo, const std::optional<std::string>& advertised) {
  auto oid = resolve_default_branch_text(repo, advertised);
  if (!oid) return snapshot_fail("git", std::move(oid.error()));
  return *oid;
}

// Tries the candidates in order and returns the first that resolves. An advertised
// "refs/heads/trunk" loses its 11-character prefix and becomes "refs/remotes/origin/trunk"; a name
// without that prefix is used whole. If the advertised branch was not fetched, the search simply
// moves on to HEAD, main and master.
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
      // The id is copied out, because the pointer belongs to the object, which is freed on return.
      return *git_object_id(obj.get());
    }
  }
  // Nothing matched, so one tracking reference is enough to tell the two failures apart: with one,
  // the default branch is unknown; with none, the remote is reported as empty.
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

// Works on a detached remote, so it needs no clone and changes no repository. Failures end up in
// error with reachable left false, and the elapsed time is filled in either way.
SourceProbe probe_source(const fs::path& sync_dir, const SyncConfig& config, const std::string& url,
                         std::uint64_t position) {
  ensure_libgit2();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> secrets = config_secrets(config);
  // The URL is passed separately and need not be among the configured sources, so its own secrets
  // are added before any text is redacted.
  for (auto& secret : url_secrets({url})) secrets.push_back(std::move(secret));
  SourceProbe out;
  out.url = redact_secret_text(url, secrets);
  out.position = position;
  out.is_mirror = position != 0;
  out.transport = is_ssh_url(url) ? "ssh" : "https";

  // Not cancellable: a probe runs beside a sync pass and must not take the
  // operator's cancel meant for it.
  TransferWatch watch(/*cancellable=*/false);
  git_remote* raw = nullptr;
  if (git_remote_create_detached(&raw, url.c_str()) != 0) {
    out.error = redacted_git_error(&watch, secrets);
  } else {
    GitRemote remote(raw);
    auto callbacks = build_remote_callbacks(sync_dir, config, url);
    git_remote_callbacks cbs = GIT_REMOTE_CALLBACKS_INIT;
    callbacks->apply(cbs);
    git_proxy_options proxy = GIT_PROXY_OPTIONS_INIT;
    if (git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, &cbs, &proxy, nullptr) != 0) {
      out.error = redacted_git_error(&watch, secrets);
    } else {
      const git_remote_head** heads = nullptr;
      size_t count = 0;
      if (git_remote_ls(&heads, &count, remote.get()) != 0) {
        out.error = redacted_git_error(&watch, secrets);
      } else {
        // Set as soon as the listing succeeds: a source with no references is reachable with an
        // empty commit.
        out.reachable = true;
        for (size_t i = 0; i < count; ++i) {
          const std::string_view name = heads[i]->name != nullptr ? heads[i]->name : "";
          // The first match in the order the source sent ends the search, so refs/heads/main gives
          // the commit only when no HEAD came before it.
          if (name == "HEAD" || name == "refs/heads/main") {
            out.commit = oid_hex(heads[i]->oid);
            break;
          }
        }
      }
    }
    git_remote_disconnect(remote.get());
  }
  // Measured on the steady clock, so a change of the system time cannot distort it; failed probes
  // are timed too.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  out.elapsed_seconds = std::chrono::duration<double>(elapsed).count();
  return out;
}

// Names are collected first and deleted in a second pass, so the iterator is freed before the
// references change. A glob that cannot be iterated gives 0.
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
      // A name that is not valid UTF-8 is passed over, so that reference stays in place.
      if (name != nullptr && is_valid_utf8(name)) names.emplace_back(name);
    }
  }
  std::size_t deleted = 0;
  for (const auto& name : names) {
    git_reference* ref = nullptr;
    // A reference that has gone since it was listed is skipped and not counted, so the result can
    // be smaller than the number of matches.
    if (git_reference_lookup(&ref, repo, name.c_str()) != 0) continue;
    GitReference owned(ref);
    if (git_reference_delete(owned.get()) == 0) ++deleted;
  }
  return deleted;
}

}  // namespace gate
