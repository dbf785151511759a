#pragma once
// Making earlier writes durable before something that names them is
// recorded. A write that returned has only reached the page cache; after a
// power cut a file can come back empty or a rename undone unless the file
// system was flushed in between.
//
// flush_file_system issues one syncfs(2) on the file system that holds the
// path: every dirty page and the journal of that file system reach the disk
// before it returns, whichever process wrote them. One call covers a whole
// checkout (thousands of files) and the repository's pack, index and
// references together, which per-file fsyncs could only match with one call
// per file and directory.
#include <filesystem>

#include "platform/expected.hpp"

namespace gate {

// syncfs of the file system holding `path` (a file or directory that
// exists). Failure: the system's error text (for example an I/O error of a
// device that went away).
Status flush_file_system(const std::filesystem::path& path);

// fsync of one file or directory. Failure: the system's error text.
Status fsync_path(const std::filesystem::path& path);

}  // namespace gate
