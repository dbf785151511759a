/*
 * Forces the clone's changes onto the disk; a failed flush is logged and returned with the same
 * text, so both name one cause.
 */
#include "sync/durable_writes.hpp"

#include "diagnostics/log.hpp"
#include "platform/file_system_flush.hpp"

namespace gate {

SnapshotStatus flush_clone_writes(const std::filesystem::path& sync_dir) {
  if (auto st = flush_file_system(sync_dir); !st) {
    std::string text = std::string(kCloneFlushFailedPrefix) + st.error();
    log_diagnostic(Level::Error, stage::kGit, text);
    return snapshot_fail("io", std::move(text));
  }
  return {};
}

}  // namespace gate
