/*
 * Decides whether a path may be opened and, if so, starts the desktop's opener with it. A path
 * passes by the fixed address prefixes or by equality with the remembered export folder, which a
 * mutex guards. Success means that the opener was started, not that it managed to open anything.
 */
#include "shell/open_facility.hpp"

#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <thread>

#include "platform/process.hpp"

namespace gate {

namespace {

constexpr std::string_view kOpener = "xdg-open";

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

Status launch_desktop_opener(const std::vector<std::string>& argv) {
  SpawnOptions options;
  options.detach_stdio = true;
  auto pid = spawn_program(argv, options);
  if (!pid) return fail(pid.error());
  // The opener hands the address to the desktop and ends; nobody waits for
  // it but this collector.
  std::thread([p = *pid] {
    // Without this wait the ended opener would stay a zombie. A signal can interrupt waitpid, so
    // EINTR retries; another error ends the loop.
    while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

bool scope_admits_address(std::string_view path) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"mailto:", "tel:", "http://", "https://"};
  for (const auto prefix : kPrefixes) {
    if (!path.starts_with(prefix)) continue;
    // "tel:12" passes with the rest "12"; "tel:1" is too short, and "tel:+62" fails because "+" is
    // no word character.
    const auto rest = path.substr(prefix.size());
    // A word character, then at least one more character (not a line
    // break: the rule matches within one line).
    return rest.size() >= 2 && is_word_char(rest[0]) && rest[1] != '\n';
  }
  return false;
}

OpenFacility::OpenFacility(OpenLauncher launcher) : launcher_(std::move(launcher)) {}

void OpenFacility::remember_export_folder(std::string folder) {
  std::lock_guard lock(mutex_);
  export_folder_ = std::move(folder);
}

bool OpenFacility::admits(std::string_view path) const {
  if (scope_admits_address(path)) return true;
  std::lock_guard lock(mutex_);
  // The comparison is exact, so a subfolder or an added trailing slash is refused. An empty
  // remembered folder admits nothing.
  return export_folder_ && !export_folder_->empty() && path == *export_folder_;
}

Status OpenFacility::open(const std::string& path, const std::optional<std::string>& with) {
  if (with) return fail("Program pembuka tidak dapat dipilih di stasiun ini.");
  if (!admits(path)) return fail("Alamat ini tidak boleh dibuka dari stasiun: " + path);
  if (auto started = launcher_({std::string(kOpener), path}); !started) {
    return fail("Alamat tidak dapat dibuka (" + std::string(kOpener) + "): " + started.error());
  }
  return {};
}

}  // namespace gate
