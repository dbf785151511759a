/*
 * Counts the live scopes under a mutex and switches libgit2's flush option only when the count
 * leaves 0 or returns to it.
 */
#include "sync/transfer_fsync.hpp"

#include <git2.h>

#include <atomic>
#include <mutex>

namespace gate {

namespace {

std::atomic<bool> g_enabled{true};
std::mutex g_mutex;
int g_holders = 0;

}  // namespace

void set_transfer_fsync(bool on) { g_enabled.store(on); }

TransferFsyncScope::TransferFsyncScope() {
  if (!g_enabled.load()) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_holders++ == 0) git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1);
  counted_ = true;
}

TransferFsyncScope::~TransferFsyncScope() {
  // Tests what this scope did, not g_enabled, so switching the setting during its life cannot
  // unbalance the count.
  if (!counted_) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (--g_holders == 0) git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 0);
}

}  // namespace gate
