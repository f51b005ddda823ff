/*
 * Obtains, renews and checks the bearer token and fetches pages of the user's meetings. The
 * ZeltApi object carries the shared state: cookies taken from one answer go out with later
 * requests, and the token set by navri_finish or refresh is the one they replace. navri_start must
 * come first, since its NavriStart is needed both by navri_finish and by navri_silent. The silent
 * walk alternates two steps around its request: look_at judges the current address before it is
 * contacted, and follow turns the answer into the next address or an end.
 */
#include "zelt/api/signon.hpp"

#include "base/json_input.hpp"
#include "base/text.hpp"
#include "base/url_text.hpp"
#include "error_log/error_log.hpp"
#include "keychain_tls/tls_config.hpp"
#include "resolve/resolve.hpp"
#include "zelt/api/json.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace zelt::api {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::string status_line(const http::Response& response) {
  return std::to_string(response.status) + " " + std::string(http::reason_phrase(response.status));
}

bool success(const http::Response& response) { return response.status >= 200 && response.status <= 299; }

// An error body as it may be logged: JSON masked by the usual rules, other
// text with everything from "psw=" on hidden.
std::string masked_body(const std::string& body) {
  // The parser reports bad input as a discarded value instead of throwing, which is what tells
  // JSON from other text here.
  const auto value = zelt::json_input::parse(body);
  if (!value.is_discarded()) return redacted(value);
  // Plain text is wrapped as a JSON string because redact works on JSON values.
  return redact(json(body)).get<std::string>();
}

asio::awaitable<result<json>> page(const ZeltApi& api, const char* path, uint32_t offset, uint32_t limit) {
  http::Request request;
  request.url = api.base() + path + "?offset=" + std::to_string(offset) + "&limit=" + std::to_string(limit);
  auto response = co_await api.client().send(api.authorized(std::move(request)));
  if (!response) co_return fail(response.error());
  co_return read_json(response.value());
}

}  // namespace

asio::awaitable<result<NavriStart>> navri_start(ZeltApi& api) {
  http::Request request;
  request.method = "POST";
  request.url = api.base() + "/auth/navri/authentication-flow";
  // This request carries the cookies but does not go through authorized, as the sign-on is what
  // brings the token.
  if (auto cookies = api.cookie_header()) request.header("Cookie", std::move(*cookies));
  auto response = co_await api.client().send(std::move(request));
  if (!response) co_return fail("authentication-flow: " + response.error());
  // Cookies are taken before the body is read, so they are kept even when the answer turns out
  // unusable. navri_finish sends the stored cookies with its request.
  api.take_cookies(response.value());
  auto answer = read_json(response.value());
  if (!answer) co_return fail("authentication-flow: " + answer.error());
  co_return navri_start_from(answer.value(), api.base());
}

asio::awaitable<result<void>> navri_finish(ZeltApi& api, const NavriStart& start, std::string callback) {
  // A callback that yields no body ends the sign-on before anything is sent.
  auto body = navri_callback_body(start, callback);
  if (!body) co_return fail(body.error());
  http::Request request;
  request.method = "POST";
  request.url = api.base() + "/auth/navri/callback";
  request.header("Content-Type", "application/json");
  if (auto cookies = api.cookie_header()) request.header("Cookie", std::move(*cookies));
  request.body = std::move(body.value().json);
  auto response = co_await api.client().send(std::move(request));
  if (!response) co_return fail("navri/callback: " + response.error());
  api.take_cookies(response.value());
  std::string names;
  // Names alone are gathered for the log line; the values can stand for the login and stay out of
  // it.
  for (const auto& [name, value] : api.cookies()) names += (names.empty() ? "" : ", ") + name;
  std::fprintf(stderr, "[zelt] куки сервера после входа: %s\n", error_log::printable(names, error_log::kCleanLimit).c_str());
  auto answer = read_json(response.value());
  if (!answer) co_return fail("navri/callback: " + answer.error());
  auto token = callback_token(answer.value());
  if (!token) co_return fail("в ответе navri/callback нет токена");
  // The token is replaced as the last step, so a failure above leaves the earlier one in place,
  // although the cookies may already have changed.
  api.set_token(std::move(*token));
  co_return ok();
}

asio::awaitable<result<void>> refresh(ZeltApi& api) {
  http::Request request;
  request.method = "POST";
  request.url = api.base() + "/auth/navri/refresh";
  auto response = co_await api.client().send(api.authorized(std::move(request)));
  if (!response) co_return fail("navri/refresh: " + response.error());
  const auto& answer = response.value();
  // Done before the status check, so a refusal's cookies are taken too.
  api.take_cookies(answer);
  const std::string text = answer.text();
  // The body is masked first and cut to 200 characters afterwards. Cut first, a long JSON body
  // would no longer parse and would miss the masking by JSON rules.
  if (!success(answer)) {
    // The body may echo the token it refused: it is masked before it goes
    // into a message that is printed and logged.
    co_return fail("navri/refresh: HTTP " + status_line(answer) + " " + zelt::text::first_chars(masked_body(text), 200));
  }
  // After a 2xx status an unreadable body is not an error: it becomes null, and the current token
  // stays.
  auto value = zelt::json_input::parse(text);
  if (value.is_discarded()) value = nullptr;
  // An empty token is ignored, so it cannot overwrite the one in use.
  if (const auto token = field(value, "token"); token && !token->empty()) api.set_token(std::string(*token));
  co_return ok();
}

// Asks for a page of one room and judges by the status alone, without reading the body. False also
// covers a request that got no answer, so it does not prove that the token was refused.
asio::awaitable<bool> validate(const ZeltApi& api) {
  http::Request request;
  request.url = api.base() + "/room/owned?offset=0&limit=1";
  auto response = co_await api.client().send(api.authorized(std::move(request)));
  if (!response) {
    std::fprintf(stderr, "[zelt] проверка токена: %s\n", response.error().c_str());
    co_return false;
  }
  if (success(response.value())) co_return true;
  std::fprintf(stderr, "[zelt] токен не принят: HTTP %s\n", error_log::printable(status_line(response.value())).c_str());
  co_return false;
}

asio::awaitable<result<json>> owned_rooms(const ZeltApi& api, uint32_t offset, uint32_t limit) {
  co_return co_await page(api, "/room/owned", offset, limit);
}

asio::awaitable<result<json>> meeting_history(const ZeltApi& api, uint32_t offset, uint32_t limit) {
  co_return co_await page(api, "/meeting-history", offset, limit);
}

result<http::Client> silent_walk_client() {
  auto config = hls::tls_config(true);
  if (!config) return fail(config.error());
  http::ClientBuilder builder;
  resolve::apply(builder);
  builder.tls(config.value());
  // Redirects must come back as plain answers: navri_silent checks each new address and decides
  // anew whether the cookies go with it.
  builder.max_redirects(0);
  return builder.build();
}

namespace {

// The steps of one pass that need no network: where the address stands.
struct Pass {
  std::optional<SilentWalk> end;  // the walk is over
  // Both are percent-encoded, and stay empty when the redirect address was reached or the address
  // did not parse.
  std::string host, path;
};

Pass look_at(const NavriStart& start, const std::string& url) {
  Pass pass;
  // This comes first, so the redirect address is recognised without being requested. Its full
  // text, query included, is handed back as Landed for the caller.
  if (is_redirect_target(url, start.redirect_uri)) {
    // An "error" parameter on the redirect address is a refusal by the sign-on and not a broken
    // walk, hence Missed and not Failed.
    if (auto error = query_value(url, "error")) {
      std::fprintf(stderr, "[zelt] тихий вход: НАВРИ ответил %s\n", error_log::printable(*error).c_str());
      pass.end = SilentWalk{SilentWalk::Outcome::Missed, {}};
    } else {
      pass.end = SilentWalk{SilentWalk::Outcome::Landed, url};
    }
    return pass;
  }
  auto parsed = parse_absolute(url);
  if (!parsed) {
    pass.end = SilentWalk{SilentWalk::Outcome::Failed, parsed.error()};
    return pass;
  }
  pass.host = std::string(parsed.value().encoded_host());
  pass.path = std::string(parsed.value().encoded_path());
  // The sign-on cookies are the user's login: they never travel in clear
  // text, and never to a host other than the sign-on's.
  if (lower_scheme(parsed.value()) != "https") {
    pass.end = SilentWalk{SilentWalk::Outcome::Failed, pass.host + ": адрес не https"};
  }
  return pass;
}

// The end of the walk, or nothing with the next address in url.
std::optional<SilentWalk> follow(const http::Response& answer, const Pass& pass, std::string& url) {
  // A status outside 300 to 399 ends the walk as Missed: a 200, for instance, is a page of its own
  // and leads no further.
  if (answer.status < 300 || answer.status > 399) {
    std::fprintf(stderr, "[zelt] тихий вход: %s на %s\n", error_log::printable(status_line(answer)).c_str(),
                 error_log::printable(pass.host + pass.path, error_log::kCleanLimit).c_str());
    return SilentWalk{SilentWalk::Outcome::Missed, {}};
  }
  std::string location(answer.header("location").value_or(""));
  // A Location holding a byte other than a tab or 0x20 to 0x7E is emptied as a whole, the same
  // value a missing header gives.
  for (const char c : location) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) {
      location.clear();
      break;
    }
  }
  auto next = resolve_location(url, location);
  if (!next) return SilentWalk{SilentWalk::Outcome::Failed, next.error()};
  // The address is changed in place, so the next pass starts with look_at on it, before any
  // request goes there.
  url = std::move(next.value().text);
  return std::nullopt;
}

}  // namespace

asio::awaitable<SilentWalk> navri_silent(const NavriStart& start, const SignOnCookies& cookies,
                                         const http::Client& client, std::string_view sign_on_host) {
  std::string cookie_header;
  // Joins the pairs as one header value, such as "a=1; b=2". An empty list leaves it empty, and no
  // Cookie header is sent.
  for (const auto& [name, value] : cookies) cookie_header += (cookie_header.empty() ? "" : "; ") + name + "=" + value;
  std::string url = silent_walk_url(start);
  // This result stands when the passes below run out without an end.
  SilentWalk walk{SilentWalk::Outcome::Missed, {}};
  for (int pass_number = 0; pass_number < 5; ++pass_number) {
    const Pass pass = look_at(start, url);
    if (pass.end) {
      walk = *pass.end;
      break;
    }
    http::Request request;
    request.url = url;
    request.header("User-Agent", kBrowserUserAgent);
    // The comparison is exact, and parse_absolute has lowered an ASCII host, so sign_on_host must
    // be given in small letters. On a redirect to another host the request goes out without the
    // cookies.
    if (pass.host == sign_on_host && !cookie_header.empty()) request.header("Cookie", cookie_header);
    auto response = co_await client.send(std::move(request));
    if (!response) {
      walk = SilentWalk{SilentWalk::Outcome::Failed, pass.host + ": " + response.error()};
      break;
    }
    if (auto end = follow(response.value(), pass, url)) {
      walk = std::move(*end);
      break;
    }
  }
  co_return walk;
}

result<PathSegment> room_segment(std::string_view room) {
  // Dots are unreserved and would pass the loop below unchanged, so "." and ".." have to be
  // refused here; in a path they mean steps, not names.
  if (room.empty() || room == "." || room == "..") return fail("недопустимый id комнаты: «" + std::string(room) + "»");
  std::string out;
  for (const char ch : room) {
    const auto c = static_cast<unsigned char>(ch);
    // The unreserved characters stay; everything else, "/", "%", "?" and "#"
    // among them, is escaped.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      // Works byte by byte: "a b" becomes "a%20b", and a two-byte UTF-8 letter becomes two
      // escapes. A "%" in the id is escaped as well, so the id is taken literally.
      url_text::append_percent(out, c);
    }
  }
  return PathSegment{out};
}

}  // namespace zelt::api
