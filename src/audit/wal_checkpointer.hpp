#pragma once
// Copies the ledger's write-ahead log back into its file on a thread and a
// connection of its own, so that no scan waits for it.
//
// SQLite's own automatic checkpoint runs inside the commit that takes the
// log past its limit: that commit (a scan's decision row or its recording)
// then also writes several hundred pages into the file and flushes it
// before it returns, once every few dozen scans. Here the writing
// connection's commits only note the log's length; once it reaches
// kCheckpointPages, this thread copies the log in two passive checkpoints:
// the first while scans go on (the bulk of the pages), the second, for what
// was committed meanwhile, with the writers held (the caller's
// `hold_writers`, which also waits for an operation under way), so that the
// whole log is copied and the next commit starts it from its beginning
// again. Without the second, a commit lands during or across almost every
// pass, and the log restarts only after many passes, each with two flushes.
//
// Durability is untouched: a commit is durable once its frames are flushed
// to the log (synchronous FULL); a checkpoint flushes the log before it
// copies and the file after, as SQLite's own does.
//
// While it runs, the writing connection's automatic checkpoint is off. It
// must go away before the writing connection is closed, and with no commit
// under way: its end joins the thread and takes the hook off the writing
// connection. Its own connection closes then; the writing connection,
// closing last, copies what is left, as the last connection to a ledger
// does.
#include <condition_variable>
#include <filesystem>
#include <functional>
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
  // Runs the function it is given while no writer can commit (the
  // ledger's lock held); does not run it when the lock cannot be had.
  using HoldWriters = std::function<void(const std::function<void()>&)>;

  // Opens a second connection to `path` (busy timeout 5000 ms, synchronous
  // FULL), hands the checkpoints of `writer` to it and starts the thread.
  // Failure: SQLite's text; `writer` then keeps its automatic checkpoint.
  static Expected<std::unique_ptr<WalCheckpointer>> start(const std::filesystem::path& path,
                                                          sqlite::Connection& writer, HoldWriters hold_writers);

  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Checkpoints completed so far (every frame of the log copied), and a wait
  // until there have been more than `seen`; for tests.
  std::uint64_t completed() const;
  void wait_until_more_than(std::uint64_t seen) const;

 private:
  WalCheckpointer(sqlite::Connection connection, struct sqlite3* writer, HoldWriters hold_writers);
  static int on_commit(void* self, struct sqlite3* db, const char* schema, int pages);
  void run();
  // One passive checkpoint; true when it copied the whole log.
  bool checkpoint();

  sqlite::Connection connection_;
  struct sqlite3* writer_;
  HoldWriters hold_writers_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool requested_ = false;
  bool stopping_ = false;
  std::uint64_t completed_ = 0;
  std::thread thread_;
};

}  // namespace gate
