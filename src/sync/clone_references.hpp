#pragma once
// The references a clone holds, read from its own files: every file below
// `.git/refs` and every entry of `.git/packed-refs`. libgit2's reference
// iterator passes over a loose file it cannot parse (an empty one after a
// power cut, say), while a fetch, which looks every name up, fails on it;
// so whoever judges the clone lists the names here and looks each one up.
//
// Also listed: the lock files a write cut short left behind (`<name>.lock`
// below `.git/refs` and directly in `.git`: HEAD.lock, index.lock,
// packed-refs.lock, …). Whoever holds sync.lock is the only writer of the
// clone, so under it every such file is a leftover that makes the next
// write of that file fail.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/expected.hpp"

namespace gate {

struct CloneReferenceFiles {
  std::vector<std::string> names;  // "refs/…", sorted, each once
  std::vector<std::string> locks;  // relative to `.git`, sorted
};

// Fails with a short text (the clone's data cannot be what git wrote): a
// packed-refs line that is neither a reference, a peeled id nor the header,
// an entry below refs/ that is neither a folder nor a regular file, a file
// or folder that cannot be read.
Expected<CloneReferenceFiles> list_clone_references(const std::filesystem::path& git_dir);

}  // namespace gate
