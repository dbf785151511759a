/*
 * Caps libgit2's pack windows through two global options, set after ensure_libgit2 has run.
 */
#include "sync/pack_mappings.hpp"

#include <git2.h>

#include "sync/git_handles.hpp"

namespace gate {

void bound_mapped_packs() {
  ensure_libgit2();
  git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, kPackWindowBytes);
  git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, kMappedPackBytes);
}

}  // namespace gate
