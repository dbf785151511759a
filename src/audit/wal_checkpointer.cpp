/*
 * Joins the writing connection's commits to a background thread through one mutex and one
 * condition variable. The commit hook sets requested_, the thread runs its two checkpoints and
 * then clears it, and completed_ counts the passes whose second checkpoint copied the whole log.
 * start hands out an object already running; its destructor joins the thread before it removes the
 * hook.
 */
#include "audit/wal_checkpointer.hpp"

#include <sqlite3.h>

#include <utility>

namespace gate {

Expected<std::unique_ptr<WalCheckpointer>> WalCheckpointer::start(const std::filesystem::path& path,
                                                                  sqlite::Connection& writer,
                                                                  HoldWriters hold_writers) {
  auto connection = sqlite::Connection::open(path);
  if (!connection) return fail(connection.error());
  if (auto status = connection->set_busy_timeout(5000); !status) return fail(status.error());
  if (auto status = connection->exec("PRAGMA synchronous = FULL"); !status) return fail(status.error());
  // The hook and the thread keep this object's address, so it lives on the heap and stays put when
  // the pointer is returned.
  std::unique_ptr<WalCheckpointer> checkpointer(
      new WalCheckpointer(std::move(*connection), writer.handle(), std::move(hold_writers)));
  // Replaces the automatic checkpoint (which is itself such a hook).
  sqlite3_wal_hook(writer.handle(), &WalCheckpointer::on_commit, checkpointer.get());
  return checkpointer;
}

WalCheckpointer::WalCheckpointer(sqlite::Connection connection, sqlite3* writer, HoldWriters hold_writers)
    : connection_(std::move(connection)), writer_(writer), hold_writers_(std::move(hold_writers)) {
  thread_ = std::thread([this] { run(); });
}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
  sqlite3_wal_hook(writer_, nullptr, nullptr);
}

int WalCheckpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
  if (pages < kCheckpointPages) return SQLITE_OK;
  auto* checkpointer = static_cast<WalCheckpointer*>(self);
  {
    std::lock_guard lock(checkpointer->mutex_);
    if (checkpointer->requested_) return SQLITE_OK;
    checkpointer->requested_ = true;
  }
  checkpointer->changed_.notify_all();
  return SQLITE_OK;
}

bool WalCheckpointer::checkpoint() {
  int log_pages = 0;
  int copied = 0;
  const int rc =
      sqlite3_wal_checkpoint_v2(connection_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_pages, &copied);
  // A passive checkpoint can return SQLITE_OK with pages left over: 1200 in the log and 900 copied
  // gives false.
  return rc == SQLITE_OK && copied == log_pages;
}

void WalCheckpointer::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return requested_ || stopping_; });
    if (stopping_) return;
    // The hook takes mutex_ inside a commit, while hold_writers_ waits for that commit to end;
    // keeping the lock here would let each wait for the other.
    lock.unlock();
    // A failure (a disk that refuses the write) leaves the log as it is: the
    // next commit past the limit asks again.
    (void)checkpoint();
    // Stays false when hold_writers_ cannot get its lock and skips the function, so such a pass is
    // not counted.
    bool whole = false;
    hold_writers_([&] { whole = checkpoint(); });
    lock.lock();
    // Asked again only by a commit after this pass.
    requested_ = false;
    if (whole) ++completed_;
    changed_.notify_all();
  }
}

std::uint64_t WalCheckpointer::completed() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

void WalCheckpointer::wait_until_more_than(std::uint64_t seen) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return completed_ > seen || stopping_; });
}

}  // namespace gate
