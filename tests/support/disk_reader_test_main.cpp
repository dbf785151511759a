// The main of the test programs that link the sync code. Started with
// --gate-disk-reader such a program is a disk reader, and with
// --gate-compactor it builds a compacted store, as gate-station does, so
// the disk reads and compactions of the tests run in the same kind of child
// process as the station's.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sync/compaction.hpp"
#include "sync/disk_reader.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == gate::kDiskReaderFlag) {
    const std::vector<std::string> args(argv + 2, argv + argc);
    return gate::disk_reader_main(args);
  }
  if (argc > 1 && std::string_view(argv[1]) == gate::kCompactorFlag) {
    const std::vector<std::string> args(argv + 2, argv + argc);
    return gate::compactor_main(args);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
