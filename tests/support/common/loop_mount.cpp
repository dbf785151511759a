#include "support/common/loop_mount.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/common/hang_bound.hpp"

extern char** environ;

namespace gate::test {

namespace fs = std::filesystem;

ToolResult run_tool(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  ToolResult result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, n);
  ::close(pipe_fds[0]);
  if (rc != 0) return result;
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

namespace {

void run_or_throw(const std::vector<std::string>& argv) {
  const auto r = run_tool(argv);
  if (r.exit_code == 0) return;
  std::string shown;
  for (const auto& a : argv) shown += a + " ";
  throw std::runtime_error(shown + "failed: " + r.output);
}

}  // namespace

std::optional<std::string> loop_mount_unavailable() {
  if (::geteuid() != 0) return "not root: loop devices and mounts need root";
  for (const char* tool : {"losetup", "mkfs.ext4", "mount", "umount", "truncate"}) {
    if (run_tool({"sh", "-c", std::string("command -v ") + tool}).exit_code != 0) {
      return std::string(tool) + " is not installed";
    }
  }
  const auto loop = run_tool({"losetup", "-f"});
  if (loop.exit_code != 0) return "no free loop device: " + loop.output;
  return std::nullopt;
}

LoopMount::LoopMount(fs::path image, fs::path mount_point, LoopMountOptions options)
    : image_(std::move(image)), mount_point_(std::move(mount_point)) {
  fs::create_directories(mount_point_);
  run_or_throw({"truncate", "-s", options.size, image_.string()});
  std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-F"};
  mkfs.insert(mkfs.end(), options.mkfs_args.begin(), options.mkfs_args.end());
  mkfs.push_back(image_.string());
  run_or_throw(mkfs);
  mount();
}

LoopMount::~LoopMount() {
  try {
    unmount();
  } catch (...) {
  }
  std::error_code ec;
  fs::remove(image_, ec);
}

void LoopMount::mount() {
  run_or_throw({"mount", "-o", "loop", image_.string(), mount_point_.string()});
  mounted_ = true;
}

void LoopMount::unmount() {
  if (!mounted_) return;
  // The processes that held files there are gone; the kernel may still be
  // closing them.
  const auto until = std::chrono::steady_clock::now() + kHangBound;
  while (run_tool({"umount", mount_point_.string()}).exit_code != 0) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("umount " + mount_point_.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  mounted_ = false;
}

}  // namespace gate::test
