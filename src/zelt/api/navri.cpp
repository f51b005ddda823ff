/*
 * Carries a sign-on through its text steps, each a function of its arguments with no state kept
 * between calls. navri_start_from() makes the NavriStart, and the caller must hold on to that same
 * object until the callback arrives, because navri_callback_body() checks the callback against its
 * redirect address and state. In between, silent_walk_url() and resolve_location() give the
 * addresses for following redirects. callback_token() finally picks the token out of the service's
 * answer.
 */
#include "zelt/api/navri.hpp"

#include "zelt/api/json.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace zelt::api {
namespace urls = boost::urls;
using nlohmann::json;

namespace {

// The answer keys of the start and the query keys they become, in order.
constexpr std::array<std::pair<const char*, const char*>, 8> kStartKeys = {{
    {"clientId", "client_id"},
    {"responseType", "response_type"},
    {"responseMode", "response_mode"},
    {"scope", "scope"},
    {"state", "state"},
    {"nonce", "nonce"},
    {"codeChallenge", "code_challenge"},
    {"codeChallengeMethod", "code_challenge_method"},
}};

// Names must match exactly, and the first of several equal names wins.
std::optional<std::string> first_pair(const QueryPairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs) {
    if (n == name) return v;
  }
  return std::nullopt;
}

QueryPairs pairs_of(const urls::url_view_base& url) {
  return url.has_query() ? form_pairs(url.encoded_query()) : QueryPairs{};
}

}  // namespace

// field() returns a view into the answer; the copy made here may outlive it.
std::optional<std::string> answer_text(const json& answer, std::string_view name) {
  if (const auto text = field(answer, name)) return std::string(*text);
  return std::nullopt;
}

result<NavriStart> navri_start_from(const json& answer, std::string_view base) {
  NavriStart start;
  // The default applies when the member is missing or is not a string. Whichever address results
  // is the one the callback is later compared with.
  start.redirect_uri = answer_text(answer, "redirectUri").value_or(std::string(base) + "/navri/callback");
  const auto endpoint = answer_text(answer, "authEndpoint");
  if (!endpoint) return fail("в authentication-flow нет authEndpoint");
  auto parsed = parse_absolute(*endpoint);
  if (!parsed) return fail(parsed.error());
  auto& url = parsed.value();
  // Only https: the sign-on carries the user's credentials and its answer
  // signs the user in.
  if (lower_scheme(url) != "https") return fail("адрес входа НАВРИ не https: " + *endpoint);
  // An address that does not parse and one with another scheme end in the same error.
  if (auto redirect = parse_absolute(start.redirect_uri); !redirect || lower_scheme(redirect.value()) != "https") {
    return fail("адрес возврата НАВРИ не https: " + start.redirect_uri);
  }
  // Keys the answer lacks are left out, the others follow the table's order: "clientId" and
  // "scope" alone give client_id, scope and then redirect_uri.
  QueryPairs added;
  for (const auto& [answer_key, query_key] : kStartKeys) {
    if (auto value = answer_text(answer, answer_key)) added.emplace_back(query_key, std::move(*value));
  }
  added.emplace_back("redirect_uri", start.redirect_uri);
  // A query the endpoint already has is kept, with the new pairs after it.
  url.set_encoded_query(append_pairs(url.has_query() ? std::string_view(url.encoded_query()) : "", added));
  start.auth_url = std::string(url.buffer());
  start.state = answer_text(answer, "state");
  return start;
}

// The address is checked before any parameter is read. An "error" is reported ahead of the state
// check, so a refusal by the sign-on shows its own reason even if it carries no state.
result<CallbackBody> navri_callback_body(const NavriStart& start, std::string_view callback) {
  if (!is_redirect_target(callback, start.redirect_uri)) {
    return fail("callback НАВРИ пришёл не на адрес возврата");
  }
  auto parsed = parse_absolute(callback);
  if (!parsed) return fail(parsed.error());
  const auto pairs = pairs_of(parsed.value());
  if (const auto error = first_pair(pairs, "error")) {
    return fail("НАВРИ: " + *error + " " + first_pair(pairs, "error_description").value_or(""));
  }
  // Compared as optionals below, so a callback without a state also differs from a start that has
  // one. When the start gave none, the callback's state is just passed on.
  const auto state = first_pair(pairs, "state");
  // A callback that does not carry back the start's state was not started
  // by this client: it must not sign the user in.
  if (start.state && state != start.state) return fail("callback НАВРИ с чужим state");
  const auto code = first_pair(pairs, "code");
  if (!code) return fail("в callback НАВРИ нет code");
  const auto session_state = first_pair(pairs, "session_state");
  json body = json::object();
  body["code"] = *code;
  body["redirect_uri"] = start.redirect_uri;
  // Absent values are written as null, so the body has the same four members each time.
  body["session_state"] = session_state ? json(*session_state) : json(nullptr);
  body["state"] = state ? json(*state) : json(nullptr);
  return CallbackBody{body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

// "authToken" is tried also when "token" is there but is not a string.
std::optional<std::string> callback_token(const json& answer) {
  if (auto token = answer_text(answer, "token")) return token;
  return answer_text(answer, "authToken");
}

// An address that does not parse is returned unchanged, so the caller gets no error from here.
std::string silent_walk_url(const NavriStart& start) {
  auto parsed = parse_absolute(start.auth_url);
  if (!parsed) return start.auth_url;
  auto& url = parsed.value();
  url.set_encoded_query(append_pairs(url.has_query() ? std::string_view(url.encoded_query()) : "", {{"prompt", "none"}}));
  return std::string(url.buffer());
}

// Tries three readings in turn: empty, absolute, relative. The current address must itself be
// absolute, even if the location does not need it.
result<Address> resolve_location(std::string_view current, std::string_view location) {
  auto base = parse_absolute(current);
  if (!base) return fail(base.error());
  urls::url target;
  if (location.empty()) {
    target = base.value();
    target.remove_fragment();
    return Address{std::string(target.buffer())};
  }
  // An absolute location replaces the current address entirely, host included.
  if (auto absolute = parse_absolute(location)) {
    return Address{std::string(absolute.value().buffer())};
  }
  // A relative reference: escaped as browsers do, through a stand-in scheme.
  auto as_absolute = parse_absolute("x:" + std::string(location));
  if (!as_absolute) return fail(as_absolute.error());
  // Cuts off the two characters "x:" again. The parsed reference below is a view into this string,
  // so it has to stay alive until resolve() is done.
  const std::string escaped = std::string(as_absolute.value().buffer()).substr(2);
  auto reference = urls::parse_uri_reference(escaped);
  if (!reference) return fail(reference.error().message());
  // The last path segment gives way to a relative one: "next" against "/a/b" becomes "/a/next".
  const auto resolved = urls::resolve(base.value(), *reference, target);
  if (!resolved) return fail(resolved.error().message());
  return Address{std::string(target.buffer())};
}

// An address that does not parse and a name that does not occur both give none.
std::optional<std::string> query_value(std::string_view address, std::string_view name) {
  auto parsed = parse_absolute(address);
  if (!parsed) return std::nullopt;
  return first_pair(pairs_of(parsed.value()), name);
}

}  // namespace zelt::api
