#include "config/data_dir_modes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "diagnostics/log.hpp"
#include "platform/fs.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

// The directories whose entries are walked, relative to the data directory.
constexpr std::array<std::string_view, 3> kWalkedDirs = {".", "access-sync", "access-sync/logs"};

bool is_walked(const std::string& relative) {
  for (const auto dir : kWalkedDirs) {
    if (dir == relative) return true;
  }
  return false;
}

std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

class Walker {
 public:
  explicit Walker(DataDirModeReport& report) : report_(report) {}

  // Tightens the open directory or file `fd` (whose path relative to the
  // data directory is `relative`) and, for a walked directory, its entries.
  void visit(int fd, const std::string& relative) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed(relative, errno);
    if (st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 077) != 0) {
      if (::fchmod(fd, st.st_mode & 0700) != 0) {
        failed(relative, errno);
      } else {
        report_.tightened.push_back(relative + " (" + octal(st.st_mode) + ")");
      }
    }
    if (S_ISDIR(st.st_mode) && is_walked(relative)) walk(fd, relative);
  }

 private:
  void walk(int dir_fd, const std::string& relative) {
    // fdopendir takes over the descriptor it is given: hand it a copy.
    const int list_fd = ::dup(dir_fd);
    if (list_fd < 0) return failed(relative, errno);
    DIR* dir = ::fdopendir(list_fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(list_fd);
      return failed(relative, err);
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = relative == "." ? std::string(name) : relative + "/" + std::string(name);
      struct stat st {};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (st.st_uid != ::geteuid()) continue;
      const bool directory = S_ISDIR(st.st_mode);
      if (!directory && !S_ISREG(st.st_mode)) continue;  // links, FIFOs, sockets, devices
      if ((st.st_mode & 077) == 0 && !(directory && is_walked(child))) continue;
      // Opened without following a link that took the entry's place since.
      const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (directory ? O_DIRECTORY : 0);
      const int fd = ::openat(dir_fd, entry->d_name, flags);
      if (fd < 0) {
        failed(child, errno);
        continue;
      }
      struct stat now {};
      if (::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) visit(fd, child);
      ::close(fd);
    }
    ::closedir(dir);
  }

  void failed(const std::string& relative, int err) { report_.failed.push_back(relative + ": " + errno_text(err)); }

  DataDirModeReport& report_;
};

std::string joined(const std::vector<std::string>& items) {
  constexpr std::size_t kShown = 8;
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  if (items.size() > kShown) out += " dan " + std::to_string(items.size() - kShown) + " lainnya";
  return out;
}

}  // namespace

DataDirModeReport tighten_data_dir_modes(const fs::path& data_dir) {
  DataDirModeReport report;
  // The data directory itself may be a link the user set up on purpose.
  const int fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) report.failed.push_back(".: " + errno_text(errno));
  } else {
    Walker(report).visit(fd, ".");
    ::close(fd);
  }
  if (report.tightened.empty() && report.failed.empty()) return report;

  std::string line = "Izin akses di direktori data " + data_dir.string() + " terlalu longgar";
  if (!report.tightened.empty()) line += "; diperketat menjadi 0700/0600: " + joined(report.tightened);
  if (!report.failed.empty()) line += "; gagal diperketat: " + joined(report.failed);
  log_diagnostic(Level::Warn, stage::kStartup, line + ".");
  return report;
}

}  // namespace gate
