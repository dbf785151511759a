#pragma once
// A file system of a test's own: an ext4 image (a sparse file) mounted
// through a loop device at a folder until destruction, for faults that need
// a real file system: one that fills up, runs out of inodes, or loses power.
//
//   if (auto why = loop_mount_unavailable()) GTEST_SKIP() << *why;
//   LoopMount disk(scratch / "disk.img", scratch / "disk", {.size = "48M", .mkfs_args = {"-N", "4096"}});
//
// Needs root, losetup, mkfs.ext4, mount and umount, and a free loop device.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace gate::test {

// Why no loop mount can be made here, or nothing.
std::optional<std::string> loop_mount_unavailable();

struct LoopMountOptions {
  std::string size = "64M";            // as truncate takes it
  std::vector<std::string> mkfs_args;  // passed to mkfs.ext4 before the image
};

class LoopMount {
 public:
  // Makes the image and the folder and mounts it; throws std::runtime_error
  // with the tool's output when a step fails.
  LoopMount(std::filesystem::path image, std::filesystem::path mount_point, LoopMountOptions options = {});
  ~LoopMount();
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  const std::filesystem::path& mount_point() const { return mount_point_; }
  void mount();
  // Waits (within the hang bound) until no process holds a file there.
  void unmount();

 private:
  std::filesystem::path image_;
  std::filesystem::path mount_point_;
  bool mounted_ = false;
};

// Runs a tool with its arguments (found on PATH) and gives its exit status
// (-1 when it could not be run) and what it printed.
struct ToolResult {
  int exit_code = -1;
  std::string output;
};
ToolResult run_tool(const std::vector<std::string>& argv);

}  // namespace gate::test
