#pragma once
// The write order of every operation that changes the clone: what the clone
// now holds (a fetched pack and its index, references, the checked-out
// tree, a compacted object store) reaches the disk before anything that
// names it is written: sync-state.json with its bindings, activations.jsonl,
// the removal of an old object store. A power cut can then leave the
// records behind the clone, never ahead of it: a recorded active commit is
// always readable from the clone after a restart.
//
// One syncfs of the access-sync directory's file system covers all of it
// (platform/file_system_flush.hpp); the ledger lives on the same file system
// and is flushed by SQLite itself.
#include <filesystem>

#include "snapshot/snapshot_error.hpp"

namespace gate {

inline constexpr std::string_view kCloneFlushFailedPrefix = "Perubahan repository gagal dipastikan tersimpan di disk: ";

// Flushes the file system of the access-sync directory. Failure: category
// "io", kCloneFlushFailedPrefix and the system's text, also logged as an
// error with stage "git".
SnapshotStatus flush_clone_writes(const std::filesystem::path& sync_dir);

}  // namespace gate
