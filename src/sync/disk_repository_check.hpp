#pragma once
// What a disk repository may hold where libgit2 would open a file: a regular
// file or a folder, nothing else. A FIFO there makes the open wait for a
// writer for ever, a device reads without end, a socket cannot be read: the
// repository is refused, with a text naming the disk, before libgit2 opens
// anything. Links are followed (a link to a regular file is read like one).
//
// Looked at: the git folder's HEAD, config, packed-refs, shallow, commondir,
// gitdir and info/grafts, everything below refs/ and objects/ (loose
// objects, packs, objects/info/alternates) and every folder an alternates
// file names; and the files the configuration includes (include.path and
// includeIf.<condition>.path, followed as git does, relative to the file
// that names them), which must also lie inside the repository folder: a
// disk repository never makes the station read a file beyond itself.
#include <filesystem>

#include "platform/expected.hpp"

namespace gate {

// `folder` is the repository folder as the operator or the drive scan named
// it (a working tree holding `.git`, or a bare repository). Fails with the
// refusal text; a folder that is no repository at all passes (libgit2's own
// failure to open it is the answer then).
Status check_disk_repository_files(const std::filesystem::path& folder);

}  // namespace gate
