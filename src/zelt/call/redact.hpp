// Secrets masked out of the service's JSON before it is logged or shown.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace zelt::call {

// Compact JSON text of the value with secrets masked.
// FIXME: delegate to zelt::api::redacted once the service HTTP client is in.
std::string redacted(const nlohmann::json& value);

}  // namespace zelt::call
