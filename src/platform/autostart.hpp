#pragma once
// Start at login. The station asks whether it is registered and registers
// itself when it is not; nothing ever unregisters it.
//
// On Linux this is the desktop's XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (~/.config when
// XDG_CONFIG_HOME is unset or not absolute), whose Exec line starts the
// executable by its absolute path without arguments. The entry counts as
// registered when its Exec line names this executable; other keys (a desktop
// that switched the entry off, say) are left as the user set them.
#include <filesystem>
#include <string>

#include "platform/expected.hpp"

namespace gate {

class LoginAutostart {
 public:
  virtual ~LoginAutostart() = default;
  virtual Expected<bool> is_registered() = 0;
  virtual Status register_at_login() = 0;
};

class XdgAutostart final : public LoginAutostart {
 public:
  // `executable` is the program to start (its failure text is reported by
  // both operations).
  XdgAutostart(std::string identifier, Expected<std::filesystem::path> executable);

  // The entry's path, or why there is none (neither XDG_CONFIG_HOME nor HOME).
  Expected<std::filesystem::path> entry_path() const;

  Expected<bool> is_registered() override;
  Status register_at_login() override;

 private:
  std::string identifier_;
  Expected<std::filesystem::path> executable_;
};

// The value of an Exec key that runs `program` without arguments: quoted
// when the path holds a character the Desktop Entry rules reserve, "%"
// doubled, and escaped as a string value.
std::string desktop_exec_value(const std::filesystem::path& program);

}  // namespace gate
