/*
 * Manages the desktop entry file through which the desktop starts the program at login.
 * is_registered() and register_at_login() both locate it with entry_path() and derive the Exec
 * value with desktop_exec_value(), so a written entry is later recognised by plain text
 * comparison. If the quoting changes, entries written with the old form no longer match.
 */
#include "platform/autostart.hpp"

#include <cstdlib>
#include <string_view>

#include "platform/fs.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

Expected<fs::path> config_home() {
  // A relative or empty value counts as unset; HOME must be absolute too.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return fail("XDG_CONFIG_HOME dan HOME belum diatur.");
  return fs::path(home) / ".config";
}

// The value of the Exec line in the entry's text, if it has one.
std::optional<std::string_view> exec_line(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.starts_with("Exec=")) return line.substr(5);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

// Works in three layers whose order matters: percent signs, quoting of the argument, then escaping
// of the result as a string value. The last doubles the backslashes of the second, so /opt/a$b
// becomes "/opt/a\$b" and then "/opt/a\\$b".
std::string desktop_exec_value(const fs::path& program) {
  const std::string path = program.string();
  std::string arg;
  for (char c : path) {
    if (c == '%') arg += '%';  // a field code otherwise
    arg += c;
  }
  if (arg.empty() || arg.find_first_of(kReserved) != std::string::npos) {
    std::string quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    arg = quoted + "\"";
  }
  std::string value;
  for (char c : arg) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

XdgAutostart::XdgAutostart(std::string identifier, Expected<fs::path> executable)
    : identifier_(std::move(identifier)), executable_(std::move(executable)) {}

Expected<fs::path> XdgAutostart::entry_path() const {
  auto home = config_home();
  if (!home) return fail(home.error());
  return *home / "autostart" / (identifier_ + ".desktop");
}

Expected<bool> XdgAutostart::is_registered() {
  if (!executable_) return fail(executable_.error());
  auto path = entry_path();
  if (!path) return fail(path.error());
  auto text = read_file(*path);
  if (!text) {
    // No file means not registered; a file that cannot be read for another reason is a failure, so
    // the caller does not take it for an absent one.
    if (text.error().missing) return false;
    return fail(path->string() + ": " + text.error().message);
  }
  // After the executable has moved, the old entry no longer matches and the answer is false.
  const auto exec = exec_line(*text);
  return exec && *exec == desktop_exec_value(*executable_);
}

Status XdgAutostart::register_at_login() {
  if (!executable_) return fail(executable_.error());
  auto path = entry_path();
  if (!path) return fail(path.error());
  if (auto st = create_private_dir(path->parent_path()); !st) {
    return fail(path->parent_path().string() + ": " + st.error());
  }
  // This text replaces the whole file, so other keys of an entry with a differing Exec line are
  // lost.
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Gate Station\n"
      "Comment=Stasiun gerbang akses\n"
      "Exec=" + desktop_exec_value(*executable_) + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  if (auto st = write_file_atomic(*path, entry); !st) return fail(path->string() + ": " + st.error());
  return {};
}

}  // namespace gate
