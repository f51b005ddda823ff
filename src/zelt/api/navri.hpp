// The sign-on at Navri as the service drives it: the authorisation address
// built from the service's answer, the callback read back into the body the
// service expects, and the steps of the silent walk through the sign-on's
// redirects. Nothing here touches the network.
#pragma once

#include "base/result.hpp"
#include "zelt/api/web_url.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zelt::api {

// The start of one sign-on.
struct NavriStart {
  // The sign-on's authorisation endpoint with the query of the start.
  std::string auth_url;
  // The address the sign-on sends the browser back to.
  std::string redirect_uri;
  // The "state" the start gave, which the callback must carry back unchanged.
  std::optional<std::string> state;
};

// A text member of an answer: at its top level, else inside its "data".
std::optional<std::string> answer_text(const nlohmann::json& answer, std::string_view name);

// The start from the service's "authentication-flow" answer (`base` gives the
// default redirect address). Only https addresses are accepted.
result<NavriStart> navri_start_from(const nlohmann::json& answer, std::string_view base);

// The JSON body of the "callback" request for the address the sign-on
// redirected to, or why it cannot be sent: an address that is not the
// redirect address, an "error" of the sign-on, a foreign "state", no "code".
struct CallbackBody {
  std::string json;
};
result<CallbackBody> navri_callback_body(const NavriStart& start, std::string_view callback);

// The token of the service's "callback" answer: "token", else "authToken".
std::optional<std::string> callback_token(const nlohmann::json& answer);

// The silent walk's first address: the authorisation address with
// "prompt" = "none" after its pairs.
std::string silent_walk_url(const NavriStart& start);

// The next address of the walk: the "location" of a redirect resolved
// against the current address (the empty location gives the current address
// without its fragment). The error is the parser's text.
struct Address {
  std::string text;
};
result<Address> resolve_location(std::string_view current, std::string_view location);

// The first value of a query pair of the address, decoded.
std::optional<std::string> query_value(std::string_view address, std::string_view name);

}  // namespace zelt::api
