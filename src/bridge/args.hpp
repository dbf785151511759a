#pragma once
// Decoding one command's arguments from its JSON object, by the argument
// types of the command table:
//
//   text                      a string; missing or null is rejected
//   optional text             a string; missing or null is none
//   optional list of texts    an array of strings; missing or null is none
//   optional count            an integer 0..2^64-1 written without fraction
//                             or exponent; missing or null is none
//   optional flag             true or false; missing or null is none
//   GateAction                exactly "check_in" or "check_out"; required
//   optional CredentialType   exactly "rfid", "qr" or "unknown"
//   optional Level            exactly "trace", "debug", "info", "warn", "error"
//
// Keys the command does not read are ignored. The first argument that cannot
// be decoded throws ArgRejection, whose text is the bridge's rejection:
// "invalid args `<key>` for command `<name>`: <detail>".
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "snapshot/decision_records.hpp"

namespace gate {

class ArgRejection : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "invalid args `<key>` for command `<command>`: <detail>"
std::string argument_rejection(std::string_view command, std::string_view key, std::string_view detail);

class ArgReader {
 public:
  // `args` must outlive the reader; anything but an object reads as an
  // object without keys.
  ArgReader(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::optional<std::vector<std::string>> optional_texts(std::string_view key) const;
  std::optional<std::uint64_t> optional_count(std::string_view key) const;
  std::optional<bool> optional_flag(std::string_view key) const;
  GateAction gate_action(std::string_view key) const;
  std::optional<CredentialType> optional_credential_type(std::string_view key) const;
  std::optional<Level> optional_level(std::string_view key) const;

 private:
  // The value under `key`; null when it is missing or null.
  const nlohmann::json* find(std::string_view key) const;
  [[noreturn]] void reject(std::string_view key, std::string_view detail) const;
  // A required argument that is missing or null.
  [[noreturn]] void reject_absent(std::string_view key, std::string_view expected) const;
  std::string read_text(std::string_view key, const nlohmann::json& value) const;
  std::string read_word(std::string_view key, const nlohmann::json& value,
                        std::span<const std::string_view> words) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

}  // namespace gate
