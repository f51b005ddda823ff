// Small shared pieces of the call engine: the wall clock in milliseconds, the
// fatal marker of errors that end a call, and lenient number reading of the
// service's JSON.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelt::call {

// Milliseconds since the Unix epoch by the system clock; 0 before the epoch.
int64_t now_ms();

// A zero byte followed by "fatal:": an error that begins with it ends the call
// instead of leading to a reconnection.
inline constexpr std::string_view FATAL_PREFIX{"\0fatal:", 7};

// The text marked fatal.
std::string fatal(std::string_view text);

// Whether the text begins with the fatal marker.
bool is_fatal(std::string_view text);

// The text with every leading fatal marker removed.
std::string strip_fatal(std::string_view text);

// A decimal integer with an optional sign and digits only, within the signed
// 64-bit range; nothing otherwise.
std::optional<int64_t> decimal_i64(std::string_view text);

// A JSON integer within the signed 64-bit range; nothing otherwise.
std::optional<int64_t> json_i64(const nlohmann::json& value);

// The member of an object, or JSON null when the value is no object or has no
// such member.
const nlohmann::json& json_member(const nlohmann::json& value, const char* key);

// The text of a string member, or null when it is missing or not a string.
const std::string* json_text(const nlohmann::json& value, const char* key);

}  // namespace zelt::call
