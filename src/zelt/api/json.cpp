/*
 * Turns an HTTP response into a JSON value or an error text, and looks up text members in such
 * values. read_json() judges the status only after the body has been read and parsed, so that an
 * error can quote the service's own explanation. That quote goes through redacted(), which masks a
 * copy and leaves the value itself unchanged.
 */
#include "zelt/api/json.hpp"

#include "base/json_input.hpp"
#include "base/text.hpp"

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace zelt::api {
namespace {

using nlohmann::json;

// Limits only bodies that fail to parse, such as an HTML page; valid JSON is kept whole.
constexpr size_t kBodyExcerpt = 500;

// The header value in double quotes, with backslashes before quotes and
// backslashes, and tabs written as \t.
std::string quote_header(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The root locale keeps the lower-casing independent of the user's language, such as the Turkish
// rule for "I". The match is on any part of the key, so "accessToken" counts.
bool secret_key(const std::string& key) {
  std::string lower;
  icu::UnicodeString::fromUTF8(key).toLower(icu::Locale::getRoot()).toUTF8String(lower);
  return lower.find("token") != std::string::npos || lower.find("password") != std::string::npos ||
         lower.find("secret") != std::string::npos;
}

}  // namespace

result<json> read_json(const http::Response& response) {
  const unsigned status = response.status;
  std::string server;
  if (const auto value = response.header("server")) {
    const bool visible = std::all_of(value->begin(), value->end(), [](unsigned char c) {
      return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
    // A header with other bytes is treated like an absent one and shows as "" in the error.
    if (visible) server = std::string(*value);
  }
  // Comes before the status test: a body that broke off is reported as such even under a 200 or a
  // 500.
  if (response.body_error) return fail(*response.body_error);

  const std::string text = response.text();
  json value = zelt::json_input::parse(text);
  if (value.is_discarded()) value = zelt::text::first_chars(text, kBodyExcerpt);
  if (status >= 200 && status <= 299) return outcome::success(std::move(value));

  return fail("HTTP " + std::to_string(status) + " " + std::string(http::reason_phrase(status)) + " (" +
              response.url + ", server " + quote_header(server) + "): " + redacted(value));
}

// The returned view points into `value` and is valid only while that lives unchanged.
std::optional<std::string_view> field(const json& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  const auto string_of = [](const json& member) -> std::optional<std::string_view> {
    if (!member.is_string()) return std::nullopt;
    return std::string_view(member.get_ref<const std::string&>());
  };
  // A top-level member settles the answer even when it is not a string:
  // {"state":null,"data":{"state":"x"}} gives none.
  if (const auto it = value.find(name); it != value.end()) return string_of(*it);
  if (const auto data = value.find("data"); data != value.end() && data->is_object()) {
    if (const auto it = data->find(name); it != data->end()) return string_of(*it);
  }
  return std::nullopt;
}

json redact(const json& value) {
  switch (value.type()) {
    case json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // The rest of the string goes too, whatever follows the password: "u=1&psw=abc&x=2" becomes
      // "u=1&psw=***".
      const size_t at = text.find("psw=");
      if (at == std::string::npos) return value;
      return text.substr(0, at) + "psw=***";
    }
    case json::value_t::array: {
      json out = json::array();
      for (const auto& element : value) out.push_back(redact(element));
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (const auto& [key, member] : value.items()) {
        // Members not masked by their key are walked in turn, so nested objects and arrays get the
        // same treatment.
        out[key] = member.is_string() && secret_key(key) ? json("***") : redact(member);
      }
      return out;
    }
    default:
      return value;
  }
}

// Meant for messages, so a JSON exception ends in empty text instead of reaching the caller.
std::string redacted(const json& value) {
  try {
    return redact(value).dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception&) {
    return {};
  }
}

}  // namespace zelt::api
