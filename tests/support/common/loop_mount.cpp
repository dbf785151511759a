/*
 * Drives the system's own command-line tools to build, mount and unmount an ext4 image. One helper
 * starts a tool and gathers its output; another turns a failing exit code into an exception
 * carrying that output. A mounted flag is set only after a successful mount and cleared only after
 * a successful umount, so unmounting twice is harmless. When umount fails, the code looks through
 * /proc for processes that could keep the mount busy, waits for them to end and tries again, all
 * under one deadline.
 */
#include "support/common/loop_mount.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "support/common/hang_bound.hpp"
#include "support/common/process_end.hpp"

extern char** environ;

namespace gate::test {

namespace fs = std::filesystem;

// Sends the child's stdout and stderr into one pipe, so a failure message arrives together with
// normal output. The exit code stays -1 when the pipe or spawn fails and also when a signal ends
// the tool.
ToolResult run_tool(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // Close-on-exec keeps the original pipe ends out of the child; only the dup2 copies on 1 and 2
  // survive there.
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
  // Reading to end of file comes before waitpid: a tool that prints more than the pipe holds would
  // otherwise block on its write while we wait for its exit.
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
    // `command -v` is built into the shell, so it has to go through sh.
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
  // -F makes mkfs.ext4 accept a regular file instead of a block device.
  std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-F"};
  mkfs.insert(mkfs.end(), options.mkfs_args.begin(), options.mkfs_args.end());
  mkfs.push_back(image_.string());
  run_or_throw(mkfs);
  mount();
}

LoopMount::~LoopMount() {
  // A destructor must not let an exception out, and unmount() throws when the mount stays busy.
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

namespace {

// Whether `link` (a /proc symlink's target) lies under `mount_point`.
bool under(const fs::path& link, const fs::path& mount_point) {
  std::error_code ec;
  const std::string target = fs::read_symlink(link, ec).string();
  const std::string root = mount_point.string();
  // The character after the prefix must be a slash or the end: for a mount at /tmp/d, /tmp/d/a
  // matches but /tmp/d2 does not.
  return !ec && target.starts_with(root) && (target.size() == root.size() || target[root.size()] == '/');
}

// Whether the process is on its way out (PF_EXITING in /proc/<pid>/stat):
// its files may be closed already and still not released.
bool exiting(const fs::path& proc_dir) {
  std::ifstream in(proc_dir / "stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last one.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 2));
  std::string state, field;
  fields >> state;
  // A zombie has released its files already.
  if (state == "Z" || state == "X") return false;
  // ppid pgrp session tty_nr tpgid, then flags.
  for (int i = 0; i < 5 && fields >> field; ++i) {
  }
  unsigned long flags = 0;
  return static_cast<bool>(fields >> flags) && (flags & 0x4) != 0;
}

// The processes with an open file, a mapped file or their working folder
// under the mount, and those on their way out.
std::vector<int> holders(const fs::path& mount_point) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // An exiting process counts wherever its files were, because its open files may no longer be
    // listed.
    bool holds = exiting(entry.path()) || under(entry.path() / "cwd", mount_point);
    if (!holds) {
      std::ifstream maps(entry.path() / "maps");
      for (std::string line; !holds && std::getline(maps, line);) {
        // The path in a maps line starts at the first slash after a space; anonymous mappings have
        // none and are passed over.
        const auto at = line.find(" /");
        holds = at != std::string::npos && line.compare(at + 1, mount_point.string().size() + 1,
                                                        mount_point.string() + "/") == 0;
      }
    }
    std::error_code fd_ec;
    for (fs::directory_iterator fd(entry.path() / "fd", fd_ec), end; !holds && !fd_ec && fd != end;
         fd.increment(fd_ec)) {
      holds = under(fd->path(), mount_point);
    }
    if (holds) pids.push_back(std::stoi(name));
  }
  return pids;
}

}  // namespace

void LoopMount::unmount() {
  if (!mounted_) return;
  // The processes that held files there may still be ending (a killed
  // station's helpers, say): each that still holds one is waited for.
  const auto until = std::chrono::steady_clock::now() + kHangBound;
  while (run_tool({"umount", mount_point_.string()}).exit_code != 0) {
    const auto pids = holders(mount_point_);
    // With nobody to wait for, another try would have no reason to succeed, so this ends the loop
    // at once.
    if (pids.empty()) throw std::runtime_error("umount " + mount_point_.string() + ": busy, no process holds it");
    for (const int pid : pids) {
      // The time left is worked out anew for each process, so all waits and retries share the one
      // bound.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !process_ended_within(pid, left)) {
        throw std::runtime_error("umount " + mount_point_.string() + ": process " + std::to_string(pid) +
                                 " still holds it");
      }
    }
  }
  mounted_ = false;
}

}  // namespace gate::test
