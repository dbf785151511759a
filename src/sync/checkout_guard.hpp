#pragma once
// The room a checkout needs, checked before it writes anything: a commit
// that passes validation may still carry files the station never reads, and
// its checkout must not fill the data directory's file system (the ledger
// lives there and must keep storing decisions).
//
// The files the checkout would write are those whose content differs from
// the tree the working tree holds now (the clone's HEAD; the whole tree when
// HEAD names no commit). Their sizes come from the object headers, so
// nothing is inflated to measure it. The commit is refused when one of them
// is larger than the largest snapshot file the station reads (128 MiB), or
// when writing them would leave less free than the transfer's free-space
// reserve (GATE_MIN_FREE_DISK_BYTES). A file system that cannot be asked
// for its free space passes the second check.
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/expected.hpp"

struct git_repository;
struct git_commit;

namespace gate {

inline constexpr std::uint64_t kMaxCheckoutFileBytes = 128ull * 1024 * 1024;

// The bytes a checkout of `commit` would write, and the largest single file.
struct CheckoutSize {
  std::uint64_t total_bytes = 0;
  std::uint64_t largest_bytes = 0;
  std::string largest_path;
};

// Walks the commit's tree against HEAD's. Fails with libgit2's text when a
// tree or an object header cannot be read.
Expected<CheckoutSize> measure_checkout(git_repository* repository, const git_commit* commit);

// Measures the checkout of `commit` (40 hex digits) into the working tree
// at `workdir` and fails, naming the commit and the sizes, when it is
// refused.
Status ensure_checkout_room(git_repository* repository, const git_commit* commit, const std::string& commit_id,
                            const std::filesystem::path& workdir);

}  // namespace gate
