#pragma once
// The open facility: asks the desktop to open an address or the attendance
// export folder (`xdg-open`, started with an argument vector, never through
// a shell, and not waited for).
//
// Its scope admits:
//   - addresses that begin with "mailto:", "tel:", "http://" or "https://"
//     followed by a word character (ASCII letter, digit or "_") and at least
//     one more character;
//   - the exact folder that the last successful export_attendance reported.
// Anything else is refused and nothing is started. Naming a program to open
// it with is refused too.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace gate {

// Starts argv[0] (through PATH) with argv; the real one is
// launch_desktop_opener.
using OpenLauncher = std::function<Status(const std::vector<std::string>& argv)>;

// Starts the program detached from the station's terminal input and output
// and collects it when it ends.
Status launch_desktop_opener(const std::vector<std::string>& argv);

// Whether the address part of the scope admits `path`.
bool scope_admits_address(std::string_view path);

class OpenFacility {
 public:
  explicit OpenFacility(OpenLauncher launcher = launch_desktop_opener);

  // The folder the latest export reported; it replaces the earlier one.
  void remember_export_folder(std::string folder);
  bool admits(std::string_view path) const;

  // Opens `path` with "xdg-open"; a refusal or a failed start is the text.
  Status open(const std::string& path, const std::optional<std::string>& with);

 private:
  OpenLauncher launcher_;
  mutable std::mutex mutex_;
  std::optional<std::string> export_folder_;
};

}  // namespace gate
