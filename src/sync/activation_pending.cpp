// Stand-in until activation is built: every activation is refused, so a
// caller never records a snapshot as active that was not validated.
#include "sync/activation.hpp"

namespace gate {

SnapshotResult<ValidatedSnapshot> validate_and_activate(const std::filesystem::path&,
                                                        const std::vector<std::uint32_t>&, SyncState&,
                                                        const std::string&, const std::string&, std::string_view) {
  return snapshot_fail("internal", "Aktivasi snapshot belum tersedia di stasiun ini.");
}

}  // namespace gate
