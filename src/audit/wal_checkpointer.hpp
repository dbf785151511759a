#pragma once
// Copies the ledger's write-ahead log back into its file on a thread and a
// connection of its own, so that no scan waits for it.
//
// SQLite's own automatic checkpoint runs inside the commit that takes the
// log past its limit: that commit (a scan's decision row or its recording)
// then also writes several hundred pages into the file and flushes it
// before it returns, once every few dozen scans. Here the writing
// connection's commits only note the log's length; once it reaches
// kCheckpointPages, this thread runs a passive checkpoint, which copies what
// no reader still needs, waits for no lock and blocks no writer. The next
// commit after a complete copy starts the log from its beginning again, as
// before.
//
// Durability is untouched: a commit is durable once its frames are flushed
// to the log (synchronous FULL); the checkpoint flushes the log before it
// copies and the file after, as SQLite's own does.
//
// While it runs, the writing connection's automatic checkpoint is off; the
// checkpointer must go away before the writing connection is closed (the
// ledger handle declares it first). Its own connection closes last and
// copies what is left, as the last connection to a ledger does.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "audit/sqlite.hpp"
#include "platform/expected.hpp"

namespace gate {

// The log length (pages) at which a checkpoint starts: SQLite's default.
inline constexpr int kCheckpointPages = 1000;

class WalCheckpointer {
 public:
  // Opens a second connection to `path` (busy timeout 5000 ms, synchronous
  // FULL), hands the checkpoints of `writer` to it and starts the thread.
  // Failure: SQLite's text; `writer` then keeps its automatic checkpoint.
  static Expected<std::unique_ptr<WalCheckpointer>> start(const std::filesystem::path& path,
                                                          sqlite::Connection& writer);

  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Checkpoints completed so far (every frame of the log copied), and a wait
  // until there have been more than `seen`; for tests.
  std::uint64_t completed() const;
  void wait_until_more_than(std::uint64_t seen) const;

 private:
  explicit WalCheckpointer(sqlite::Connection connection);
  static int on_commit(void* self, struct sqlite3* db, const char* schema, int pages);
  void run();

  sqlite::Connection connection_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool requested_ = false;
  bool stopping_ = false;
  std::uint64_t completed_ = 0;
  std::thread thread_;
};

}  // namespace gate
