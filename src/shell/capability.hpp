#pragma once
// The capability "operator-console": the facility commands the page in the
// window "main" may call. A facility command is named
// "plugin:<facility>|<command>"; the command bridge's own commands carry no
// grant and are never looked up here.
//
// A facility command outside the list, or one that does not come from the
// station's own content, is refused with "Command <command> not allowed by
// ACL" and nothing runs.
#include <span>
#include <string>
#include <string_view>

namespace gate {

inline constexpr std::string_view kCapabilityName = "operator-console";
inline constexpr std::string_view kFacilityPrefix = "plugin:";

// Whether the name is a facility command (begins with "plugin:").
bool is_facility_command(std::string_view command);

// The 112 granted names, sorted.
std::span<const std::string_view> granted_commands();
bool is_granted(std::string_view command);

// "Command <command> not allowed by ACL"
std::string not_allowed_text(std::string_view command);

}  // namespace gate
