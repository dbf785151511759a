/*
 * Puts its own backend in front of a repository's object database so that packs written there pass
 * through a Writer. Arriving bytes are held in memory until commit, where store_whole resolves the
 * deltas and writes complete objects through FullPackWriter. When the held bytes would pass the
 * limit, or store_whole fails, the same bytes are fed from the start to a libgit2 indexer, which
 * then finishes the pack. Whether WriterState's indexer is null tells append and commit which of
 * the two ways is in use.
 */
#include "sync/received_pack.hpp"

#include <git2/sys/odb_backend.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "diagnostics/log.hpp"
#include "sync/full_pack_writer.hpp"
#include "sync/git_handles.hpp"
#include "sync/pack_entries.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxHeldPackBytes = 64ull * 1024 * 1024;
// Bounds the unpacked size, which the limit on held bytes does not: a small pack can expand to far
// more than its own length.
constexpr std::uint64_t kMaxResolvedBytes = 512ull * 1024 * 1024;
// Ahead of libgit2's own pack writer (priority 2).
constexpr int kHandlerPriority = 100;

struct HandlerState {
  fs::path pack_dir;
};

// Standard layout, libgit2's record first: libgit2 hands back its address.
struct Handler {
  git_odb_backend parent;
  HandlerState* state;
};

// While indexer is null, held contains the whole pack so far. Once it is set, further bytes go
// straight to it and must not be held as well.
struct WriterState {
  git_odb* odb = nullptr;
  fs::path pack_dir;
  git_indexer_progress_cb progress = nullptr;
  void* payload = nullptr;
  std::vector<unsigned char> held;
  git_indexer* indexer = nullptr;  // the pack goes to libgit2's indexer
};

struct Writer {
  git_odb_writepack parent;
  WriterState* state;
};

// The reports of the pack written from the held one carry the bytes that
// arrived, not those written.
struct ProgressRelay {
  const WriterState* writer;
  std::uint64_t received_bytes;
};

int relay_progress(const git_indexer_progress* stats, void* payload) {
  const auto* relay = static_cast<const ProgressRelay*>(payload);
  if (relay->writer->progress == nullptr) return 0;
  // The record is const and belongs to the caller, so the byte count is changed in a copy. The
  // callback's answer is returned unchanged, which lets it stop the writing.
  git_indexer_progress shown = *stats;
  shown.received_bytes = relay->received_bytes;
  return relay->writer->progress(&shown, relay->writer->payload);
}

int start_indexer(WriterState& w) {
  git_indexer_options options = GIT_INDEXER_OPTIONS_INIT;
  options.progress_cb = w.progress;
  options.progress_cb_payload = w.payload;
  // Mode 0 leaves the file permissions to libgit2's default; the object database lets the indexer
  // find bases that a thin pack leaves out.
  return git_indexer_new(&w.indexer, w.pack_dir.c_str(), 0, w.odb, &options);
}

struct Resolved {
  git_object_t type = GIT_OBJECT_INVALID;
  std::string data;
};

// The held pack's objects, deltas applied, stored whole as one new pack.
Status store_whole(WriterState& w, git_indexer_progress& stats) {
  auto entries = read_pack_entries(w.held, kMaxResolvedBytes);
  if (!entries) return fail(entries.error());
  // Only entries that others build on are kept in memory after being written; these two sets tell
  // which ones they are.
  std::unordered_set<std::uint64_t> offset_bases;
  // Bases named by id that the clone lacks: they must be in the pack, and
  // only they make the objects' ids worth computing here (the indexer
  // computes them all anyway).
  OidSet id_bases;
  for (const auto& e : *entries) {
    if (e.type == GIT_OBJECT_OFS_DELTA) offset_bases.insert(e.base_offset);
    if (e.type == GIT_OBJECT_REF_DELTA && !git_odb_exists(w.odb, &e.base_id)) id_bases.insert(e.base_id);
  }
  ProgressRelay relay{&w, w.held.size()};
  // The number of objects is fixed at the start, so the loop below must add each entry exactly
  // once.
  auto writer = FullPackWriter::start(w.odb, w.pack_dir, static_cast<std::uint32_t>(entries->size()), relay_progress,
                                      &relay);
  if (!writer) return fail(writer.error());

  // Entries that are bases of others, once resolved; by offset, and the
  // offset by id.
  std::unordered_map<std::uint64_t, Resolved> bases;
  std::unordered_map<git_oid, std::uint64_t, OidHash, OidEqual> base_at;
  std::vector<std::size_t> pending(entries->size());
  for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  // Each round resolves what it can and puts off deltas whose base has not been seen. If entry 0
  // is a delta on entry 1, the first round defers 0 and stores 1, and the second resolves 0.
  while (!pending.empty()) {
    std::vector<std::size_t> later;
    for (const std::size_t i : pending) {
      PackEntry& e = (*entries)[i];
      Resolved object;
      if (e.type != GIT_OBJECT_OFS_DELTA && e.type != GIT_OBJECT_REF_DELTA) {
        object.type = e.type;
        object.data = std::move(e.data);
      } else {
        const Resolved* base = nullptr;
        std::string_view base_data;
        // Owns an object read from the clone; it must live until apply_delta is done, because
        // base_data only points into it.
        GitOdbObject stored;
        if (e.type == GIT_OBJECT_OFS_DELTA) {
          if (auto it = bases.find(e.base_offset); it != bases.end()) base = &it->second;
        } else if (auto at = base_at.find(e.base_id); at != base_at.end()) {
          base = &bases.at(at->second);
        }
        if (base != nullptr) {
          // A delta carries no object type of its own. It takes its base's, so a chain of deltas
          // ends up with the type of the whole object at its root.
          object.type = base->type;
          base_data = base->data;
        } else if (e.type == GIT_OBJECT_REF_DELTA && !id_bases.contains(e.base_id)) {
          git_odb_object* raw = nullptr;
          if (git_odb_read(&raw, w.odb, &e.base_id) != 0) return fail(git_last_error_text());
          stored.reset(raw);
          object.type = git_odb_object_type(raw);
          base_data = {static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw)};
        } else {  // a base further on in the pack
          later.push_back(i);
          continue;
        }
        auto applied = apply_delta(base_data, e.data);
        if (!applied) return fail(applied.error());
        object.data = std::move(*applied);
        // Frees the delta's memory now; clearing the string could keep its capacity until the
        // whole pack is done.
        std::string().swap(e.data);
      }
      git_oid id{};
      if (!id_bases.empty() && git_odb_hash(&id, object.data.data(), object.data.size(), object.type) != 0) {
        return fail(git_last_error_text());
      }
      if (auto st = (*writer)->add(object.type, object.data.data(), object.data.size()); !st) return st;
      const bool by_id = !id_bases.empty() && id_bases.contains(id);
      // The object is moved into bases only after the writer has taken it and its id is computed,
      // since its data is gone from here afterwards.
      if (by_id || offset_bases.contains(e.offset)) {
        if (by_id) base_at.emplace(id, e.offset);
        bases.emplace(e.offset, std::move(object));
      }
    }
    // A round that resolved nothing would repeat forever: the remaining bases are missing or
    // depend on each other.
    if (later.size() == pending.size()) return fail("basis delta tidak ditemukan");
    pending = std::move(later);
  }
  // The commit is handed the fetch's own stats, so the count of bytes that arrived is saved and
  // put back afterwards.
  const std::uint64_t received = stats.received_bytes;
  if (auto st = (*writer)->commit(stats); !st) return st;
  stats.received_bytes = received;
  return {};
}

int writer_append(git_odb_writepack* writepack, const void* data, std::size_t size, git_indexer_progress* stats) {
  WriterState& w = *reinterpret_cast<Writer*>(writepack)->state;
  if (w.indexer != nullptr) return git_indexer_append(w.indexer, data, size, stats);
  // With 63 MiB held, a chunk of 1 MiB still fits exactly; one byte more switches to the indexer.
  if (w.held.size() + size <= kMaxHeldPackBytes) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    w.held.insert(w.held.end(), bytes, bytes + size);
    return 0;
  }
  // A pack is one continuous stream, so the held bytes must reach the indexer before the current
  // chunk does.
  if (start_indexer(w) != 0 || git_indexer_append(w.indexer, w.held.data(), w.held.size(), stats) != 0) return -1;
  std::vector<unsigned char>().swap(w.held);
  return git_indexer_append(w.indexer, data, size, stats);
}

int writer_commit(git_odb_writepack* writepack, git_indexer_progress* stats) {
  WriterState& w = *reinterpret_cast<Writer*>(writepack)->state;
  if (w.indexer == nullptr) {
    // store_whole leaves held untouched, which the fallback below relies on to replay the full
    // pack. Its failure is only logged; the fetch fails only if the indexer does too.
    auto stored = store_whole(w, *stats);
    if (stored) return 0;
    log_diagnostic(Level::Debug, stage::kGit,
                   "Pack yang diterima disimpan lewat indexer libgit2 (" + stored.error() + ").");
    if (start_indexer(w) != 0 || git_indexer_append(w.indexer, w.held.data(), w.held.size(), stats) != 0) {
      return -1;
    }
  }
  return git_indexer_commit(w.indexer, stats);
}

void writer_free(git_odb_writepack* writepack) {
  auto* w = reinterpret_cast<Writer*>(writepack);
  // The indexer is still null when the pack was stored whole, which git_indexer_free accepts. The
  // state goes before the Writer that points to it.
  git_indexer_free(w->state->indexer);
  delete w->state;
  delete w;
}

int handler_writepack(git_odb_writepack** out, git_odb_backend* backend, git_odb* odb,
                      git_indexer_progress_cb progress, void* payload) {
  // libgit2 sees only the parent record and gives it back to the callbacks. As the first member it
  // shares the Writer's address, which makes their casts valid. The Writer lives until
  // writer_free.
  auto* w = new Writer{};
  w->parent.backend = backend;
  w->parent.append = writer_append;
  w->parent.commit = writer_commit;
  w->parent.free = writer_free;
  w->state = new WriterState{odb, reinterpret_cast<Handler*>(backend)->state->pack_dir, progress, payload, {}, nullptr};
  *out = &w->parent;
  return 0;
}

void handler_free(git_odb_backend* backend) {
  auto* handler = reinterpret_cast<Handler*>(backend);
  delete handler->state;
  delete handler;
}

}  // namespace

Status install_received_pack_handler(git_repository* repository) {
  git_odb* raw = nullptr;
  if (git_repository_odb(&raw, repository) != 0) return fail(git_last_error_text());
  GitOdb odb(raw);
  for (std::size_t i = 0; i < git_odb_num_backends(odb.get()); ++i) {
    git_odb_backend* backend = nullptr;
    // The function pointer identifies a handler installed earlier, so the database never gets a
    // second one from here.
    if (git_odb_get_backend(&backend, odb.get(), i) == 0 && backend->writepack == handler_writepack) return {};
  }
  auto* handler = new Handler{};
  if (git_odb_init_backend(&handler->parent, GIT_ODB_BACKEND_VERSION) != 0) {
    // The state is not allocated yet, so a plain delete is enough here.
    delete handler;
    return fail(git_last_error_text());
  }
  // Only writepack and free are filled in; reading and looking up objects stay with the database's
  // other backends.
  handler->parent.writepack = handler_writepack;
  handler->parent.free = handler_free;
  handler->state = new HandlerState{fs::path(git_repository_path(repository)) / "objects" / "pack"};
  // Once added, the backend belongs to the database, which releases it through handler_free. When
  // adding fails it is still owned here and must be released by hand.
  if (git_odb_add_backend(odb.get(), &handler->parent, kHandlerPriority) != 0) {
    handler_free(&handler->parent);
    return fail(git_last_error_text());
  }
  return {};
}

}  // namespace gate
