#pragma once
// Every read of a disk repository runs in a short-lived child process.
//
// libgit2 reads a repository with plain blocking calls that no callback
// interrupts: a FIFO where it opens a file, a failing stick or a hung mount
// would hold the calling thread for ever, and a seeding would hold sync.lock
// with it (every later pass answering busy until a restart). The child
// reads the disk; the station waits for it with a bound and ends it (SIGKILL)
// when the bound passes or, for a copy, when the operator cancels. Whatever
// the disk does, the caller has its answer in bounded time, and sync.lock,
// which the child never holds, is free again as soon as the caller lets go.
//
// Before libgit2 opens anything the child refuses a repository holding
// special files or including files from outside itself
// (disk_repository_check.hpp).
//
// The child is the running executable started as
//   <exe> --gate-disk-reader <operation> <argument>…
// (paths travel as arguments, byte for byte). It writes JSON lines: progress
// reports ({"progress": {…}}), which are published as the station's own, the
// step it starts ({"step": "pembacaan referensinya (packed-refs 100 MiB)"}),
// and one closing line, {"result": …} or {"error": {"category": …,
// "message": …}}.
//
// When a bound passes, a child that used the processor since its last sign
// of life was working, not waiting on the disk: the text says the disk
// answered and names the step that took too long ("Disk … menanggapi,
// tetapi <step> …"); a child that used none gets "Disk … tidak menanggapi …".
// Operations:
//   read <folder> <version>…                    what the disk offers (inspection)
//   seed-inspect <folder>                       the branch HEAD names
//   seed-clone <url> <clone dir> <sync dir> <free bytes|-> <reserve bytes>
//                                               a new clone with the disk's
//                                               object files (object_copy.hpp)
//   seed-fetch <url> <clone dir> <sync dir> [fresh]
//                                               refs/heads/* into refs/seed/*,
//                                               no tags; "fresh" right after
//                                               seed-clone
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace gate {

inline constexpr std::string_view kDiskReaderFlag = "--gate-disk-reader";

struct DiskReaderBounds {
  // Reading what a disk repository offers: the whole run.
  std::chrono::milliseconds inspect{30000};
  // A copy from a disk: the longest it may go without reading or writing a
  // byte or reporting progress (a large copy from a slow stick goes on as
  // long as it moves).
  std::chrono::milliseconds copy_idle{30000};
};

DiskReaderBounds disk_reader_bounds();
// Tests shorten the bounds.
void set_disk_reader_bounds(DiskReaderBounds bounds);

// The program started as the child: the running executable unless one is
// set here (tests name a program that never answers).
void set_disk_reader_program(std::optional<std::filesystem::path> program);

enum class DiskReadMode {
  Inspect,  // bounded as a whole; not cancellable (no sync operation runs it)
  Copy,     // bounded by its idle time; the sync cancel flag ends it
};

struct DiskReaderFailure {
  enum class Kind {
    Answered,   // the child failed the operation: its category and text
    Stalled,    // the bound passed; the child was ended
    Cancelled,  // the operator cancelled (the flag is left for the caller)
    Broken,     // the child could not be started or gave no answer
  };
  Kind kind = Kind::Broken;
  std::string category = "git";
  std::string message;
};

// Runs one operation on the disk at `disk` (named in the texts) and returns
// the child's result.
std::expected<nlohmann::json, DiskReaderFailure> run_disk_reader(const std::vector<std::string>& operation,
                                                                 const std::filesystem::path& disk,
                                                                 DiskReadMode mode);

// The child's side: runs the operation its arguments name (those after the
// flag), writes its lines and returns the exit status.
int disk_reader_main(std::span<const std::string> args);

}  // namespace gate
