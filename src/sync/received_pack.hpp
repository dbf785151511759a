#pragma once
// How the clone stores the pack a fetch receives.
//
// A source sends a fetch a thin pack: the next revision's JSON files as
// small deltas against the previous revision's, which only the clone holds.
// libgit2's indexer completes such a pack by appending every base it names,
// compressed anew at zlib's default level: with a participant file of tens
// of MiB that compression is most of the fetch, and every later read of
// those files resolves their deltas again.
//
// Installed on the object database of a clone the station fetches into,
// this takes over the packs written there. A pack of up to 64 MiB is kept
// in memory as it arrives; at its end its deltas are applied to their bases
// (from the pack or the clone) and every object is stored whole, as one new
// pack (full_pack_writer.hpp). A larger pack, or one that cannot be read
// that way (a fault, a base nowhere, more than 512 MiB of objects), goes to
// libgit2's indexer as before, which stores it or fails the fetch with its
// own text. Either way the progress callback and the stats of the fetch
// are libgit2's.
#include <git2.h>

#include "platform/expected.hpp"

namespace gate {

// Adds the handler to `repository`'s object database for as long as that
// handle lives (once; a second call does nothing).
Status install_received_pack_handler(git_repository* repository);

}  // namespace gate
