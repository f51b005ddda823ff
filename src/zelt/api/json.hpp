// Reading the service's JSON answers and masking secrets in logged JSON.
#pragma once

#include "base/result.hpp"
#include "http/http.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zelt::api {

// The response as a JSON value. A body that is not JSON becomes a JSON
// string of its first 500 characters, also on success. A status outside
// 200..299 gives the error "HTTP {} ({}, server {}): {}" (status and reason,
// URL, the quoted "server" header, the masked body); a body that could not be
// read gives the HTTP client's error text.
result<nlohmann::json> read_json(const http::Response& response);

// A string member, at the top level or else inside "data" (only when the top
// level has no member of that name).
std::optional<std::string_view> field(const nlohmann::json& value, std::string_view name);

// The value with secrets masked: string members whose key, in lower case,
// holds "token", "password" or "secret" become "***"; every string from its
// first "psw=" on becomes "psw=***".
nlohmann::json redact(const nlohmann::json& value);

// redact, written as compact JSON with the keys in ascending order.
std::string redacted(const nlohmann::json& value);

}  // namespace zelt::api
