#pragma once
// Shared helpers of the snapshot tests: a repository per test, validation of
// rendered files from a commit and from a working tree, and the diagnostics
// entries written since a mark.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "snapshot/snapshot.hpp"
#include "support/common/diagnostics_capture.hpp"
#include "support/common/temp_dir.hpp"
#include "support/git/snapshot_builder.hpp"

namespace gate::test {

class SnapshotRepoTest : public ::testing::Test {
 protected:
  SnapshotRepoTest() : repo_(SnapshotRepo::init(dir_ / "repo")) {}

  SnapshotResult<ValidatedSnapshot> validate_commit(const SnapshotFiles& files, const std::string& gate = "G1",
                                                    const std::vector<std::uint32_t>& versions = {1}) {
    const std::string commit = repo_.commit(files);
    auto source = open_commit_tree(repo_.handle(), commit);
    if (!source) return std::unexpected(source.error());
    return validate_snapshot(*source, gate, versions);
  }

  SnapshotResult<ValidatedSnapshot> validate_tree(const SnapshotFiles& files, const std::string& gate = "G1",
                                                  const std::vector<std::uint32_t>& versions = {1}) {
    const auto root = dir_ / ("tree-" + std::to_string(++trees_));
    write_working_tree(files, root);
    return validate_snapshot(WorkingTreeSource(root), gate, versions);
  }

  TempDir dir_;
  SnapshotRepo repo_;
  int trees_ = 0;
};

}  // namespace gate::test
