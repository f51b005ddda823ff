/*
 * Builds a masked copy of a JSON value, walking arrays and objects to their leaves, and prints the
 * copy, so the caller's value stays untouched.
 */
#include "zelt/call/redact.hpp"

#include <nlohmann/json.hpp>
#include <unicode/unistr.h>

namespace zelt::call {

using nlohmann::json;

namespace {

bool secret_key(const std::string& key) {
  // Lower-casing first makes the substring search ignore case, so "accessToken" matches as well as
  // "token".
  std::string lower;
  icu::UnicodeString::fromUTF8(key).toLower().toUTF8String(lower);
  return lower.find("token") != std::string::npos || lower.find("password") != std::string::npos ||
         lower.find("secret") != std::string::npos;
}

json redact(const json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    auto at = s.find("psw=");
    if (at == std::string::npos) return value;
    // Everything from the mark on is cut, not just the password: "a?psw=1&b=2" becomes
    // "a?psw=***".
    return s.substr(0, at) + "psw=***";
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(redact(v));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.value().is_string() && secret_key(it.key())) {
        out[it.key()] = "***";
      } else {
        out[it.key()] = redact(it.value());
      }
    }
    return out;
  }
  return value;
}

}  // namespace

std::string redacted(const json& value) {
  try {
    return redact(value).dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    // A failure while copying or printing yields an empty string instead of reaching the caller.
    return {};
  }
}

}  // namespace zelt::call
