#pragma once
// An activation's checkout in a short-lived child process, for large
// snapshots.
//
// A checkout reads every file it writes whole through libgit2. The
// participants' file of a large event is tens of MiB, and a revision fetched
// over HTTP stores it as a delta that libgit2 rebuilds beside its base
// (twice the file's size at once); the index of every tracked file is read
// beside it. In the station all of that would come on top of the snapshot in
// service and the new one the activation has just validated, which is the
// pass's peak; in a child it is never the serving station's. The child is the
// running executable started as
//   <exe> --gate-checkout <clone dir> <commit> <changed|whole> <station pid>
// It runs checkout_snapshot (the room check, the survey, libgit2's checkout,
// HEAD), passes its progress reports on as lines {"progress": {…}}, answers
// one line ({"result": true} or {"error": {"category": …, "message": …}})
// and ends; it dies with the station. A checkout killed part-way, with the
// station or alone, leaves HEAD where it was, as in the station.
//
// Small snapshots are checked out in the station: below kCheckoutChildBytes
// of participant file the child's start costs more than its reading spares.
// Only a process that names the child's program checks out apart: the
// station names itself at start; other programs that link the sync code
// (tests, benchmarks) check out in their own process unless they name one.
// A test point reached in the child's checkout is not the station's.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <git2.h>

#include "snapshot/snapshot_error.hpp"
#include "sync/activation.hpp"

namespace gate {

inline constexpr std::string_view kCheckoutFlag = "--gate-checkout";
inline constexpr std::uint64_t kCheckoutChildBytes = std::uint64_t{8} << 20;

// checkout_snapshot of `commit` into the repository's working tree, in a
// child process when a program for it is named and the commit's
// peserta.json is at least kCheckoutChildBytes (or its size cannot be
// read), else in this process.
// The same result and failures either way; the child's failures are logged
// here as checkout_snapshot logs them, and a child that ends without an
// answer fails with "Checkout snapshot gagal: proses checkout berhenti tanpa
// jawaban (status <n>)." (category "git").
SnapshotStatus checkout_snapshot_apart(git_repository* repository, const std::string& commit, CheckoutReach reach);

// The program started as the child (none, the default: no child); the
// station names its own executable ("/proc/self/exe").
void set_checkout_program(std::optional<std::filesystem::path> program);
// Tests: the participant-file size from which the child is used.
void set_checkout_child_bytes(std::uint64_t bytes);

// The child's side: checks out what its arguments (those after the flag)
// name, writes its lines and returns the exit status.
int checkout_child_main(std::span<const std::string> args);

}  // namespace gate
