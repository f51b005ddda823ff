/*
 * Checks the sign-on steps that need no network, from plain JSON and address strings. The
 * service's answer becomes a NavriStart with the authorisation address, the redirect address and
 * an optional state. That value then decides whether a callback is accepted and what body is sent
 * for it, and the token is read from the reply. The last tests cover the address rules of the
 * silent walk: how a landing is recognised and how a Location is resolved.
 */
#include "zelt/api/navri.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelt::api {
namespace {

using nlohmann::json;
// Has no trailing slash, since the expected default redirect address is this text followed by
// "/navri/callback".
const std::string kBase = "https://zelt.kimur.ru";

// An answer with every key that the address builder is tested for; its redirect address equals the
// default for kBase.
json full_answer() {
  return json{{"authEndpoint", "https://navri.kimur.ru/auth"},
              {"clientId", "zelt"},
              {"responseType", "code"},
              {"responseMode", "query"},
              {"scope", "openid profile"},
              {"state", "st1"},
              {"nonce", "n1"},
              {"codeChallenge", "cc"},
              {"codeChallengeMethod", "S256"},
              {"redirectUri", "https://zelt.kimur.ru/navri/callback"}};
}

TEST(NavriStart, BuildsTheAuthorisationAddressInKeyOrder) {
  const auto start = navri_start_from(full_answer(), kBase);
  ASSERT_TRUE(start) << start.error();
  // The JSON object sorts its keys by name, so this order comes from the builder and not from the
  // answer. The space in the scope becomes a plus sign.
  EXPECT_EQ(start.value().auth_url,
            "https://navri.kimur.ru/auth?client_id=zelt&response_type=code&response_mode=query"
            "&scope=openid+profile&state=st1&nonce=n1&code_challenge=cc&code_challenge_method=S256"
            "&redirect_uri=https%3A%2F%2Fzelt.kimur.ru%2Fnavri%2Fcallback");
  EXPECT_EQ(start.value().redirect_uri, "https://zelt.kimur.ru/navri/callback");
  EXPECT_EQ(start.value().state, "st1");
}

TEST(NavriStart, AnswerInsideDataGivesTheSameAddress) {
  const auto top = navri_start_from(full_answer(), kBase);
  const auto inside = navri_start_from(json{{"data", full_answer()}}, kBase);
  ASSERT_TRUE(top && inside);
  EXPECT_EQ(top.value().auth_url, inside.value().auth_url);
}

TEST(NavriStart, KeyRules) {
  // A top-level "redirectUri" that is no string wins over "data" and gives the default.
  auto answer = json{{"authEndpoint", "https://navri.kimur.ru/auth?x=1#frag"},
                     {"redirectUri", 5},
                     {"scope", ""},
                     {"data", {{"redirectUri", "https://elsewhere/cb"}, {"nonce", "n"}}}};
  // The lookup goes key by key: "nonce" is missing at the top and is taken from "data", while the
  // number under "redirectUri" hides the address inside "data".
  const auto start = navri_start_from(answer, kBase);
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start.value().redirect_uri, kBase + "/navri/callback");
  // An existing query kept, the empty scope kept, the missing keys left out,
  // "redirect_uri" last.
  EXPECT_EQ(start.value().auth_url,
            "https://navri.kimur.ru/auth?x=1&scope=&nonce=n&redirect_uri=https%3A%2F%2Fzelt.kimur.ru%2Fnavri%2Fcallback"
            "#frag");
  // No state in the answer gives an empty optional, not an empty string.
  EXPECT_FALSE(start.value().state);
}

TEST(NavriStart, Errors) {
  // A missing key, a value of the wrong type and an answer that is not an object all end in the
  // same error.
  EXPECT_EQ(navri_start_from(json{{"clientId", "x"}}, kBase).error(), "в authentication-flow нет authEndpoint");
  EXPECT_EQ(navri_start_from(json{{"authEndpoint", 1}}, kBase).error(), "в authentication-flow нет authEndpoint");
  EXPECT_EQ(navri_start_from(json("text"), kBase).error(), "в authentication-flow нет authEndpoint");
  // The parser's own text, with no prefix.
  const auto bad = navri_start_from(json{{"authEndpoint", "not a url"}}, kBase);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().find("authentication-flow"), std::string::npos);
  // Only https, for the endpoint and for the redirect address.
  EXPECT_FALSE(navri_start_from(json{{"authEndpoint", "http://navri.kimur.ru/auth"}}, kBase));
  EXPECT_FALSE(navri_start_from(json{{"authEndpoint", "https://navri.kimur.ru/auth"}, {"redirectUri", "http://x/cb"}},
                                kBase));
  // With no "redirectUri" the redirect address is built from the base, so a plain http base is
  // refused as well.
  EXPECT_FALSE(navri_start_from(json{{"authEndpoint", "https://navri.kimur.ru/auth"}}, "http://zelt.kimur.ru"));
}

// An empty optional stands for a start whose answer had no state.
NavriStart start_with_state(std::optional<std::string> state) {
  return NavriStart{"https://navri.kimur.ru/auth", "https://zelt.kimur.ru/navri/callback", std::move(state)};
}

TEST(NavriCallback, BodyInKeyOrderWithNullsForMissingStates) {
  // The code is decoded from the query before it goes into the body: c%2B1 becomes c+1. Keys
  // absent from the callback become null.
  const auto body = navri_callback_body(start_with_state({}), "https://zelt.kimur.ru/navri/callback?code=c%2B1");
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body.value().json,
            R"({"code":"c+1","redirect_uri":"https://zelt.kimur.ru/navri/callback","session_state":null,"state":null})");
  // Host case and the default port 443 do not count as differences. The body repeats the redirect
  // address as the start spelled it, and parameters that are present but empty stay "" instead of
  // null, even the code.
  const auto full = navri_callback_body(start_with_state("s1"),
                                        "https://ZELT.kimur.ru:443/navri/callback?state=s1&session_state=&code=");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full.value().json,
            R"({"code":"","redirect_uri":"https://zelt.kimur.ru/navri/callback","session_state":"","state":"s1"})");
}

TEST(NavriCallback, Refusals) {
  struct Case {
    std::optional<std::string> state;
    const char* callback;
    const char* error;
  };
  // An error parameter wins over a code, as the second row shows. When the start had a state, a
  // callback without one is refused just like one with a different state.
  const Case cases[] = {
      {{}, "https://zelt.kimur.ru/navri/callback?error=access_denied", "НАВРИ: access_denied "},
      {{}, "https://zelt.kimur.ru/navri/callback?error=x&error_description=no+way&code=c", "НАВРИ: x no way"},
      {{}, "https://zelt.kimur.ru/navri/callback?state=s", "в callback НАВРИ нет code"},
      {"s1", "https://zelt.kimur.ru/navri/callback?code=c&state=s2", "callback НАВРИ с чужим state"},
      {"s1", "https://zelt.kimur.ru/navri/callback?code=c", "callback НАВРИ с чужим state"},
      // Not the redirect address: scheme, host, port and path must match exactly.
      {{}, "http://zelt.kimur.ru/navri/callback?code=c", "callback НАВРИ пришёл не на адрес возврата"},
      {{}, "https://zelt.kimur.ru.evil.example/navri/callback?code=c", "callback НАВРИ пришёл не на адрес возврата"},
      {{}, "https://zelt.kimur.ru:8443/navri/callback?code=c", "callback НАВРИ пришёл не на адрес возврата"},
      {{}, "https://zelt.kimur.ru/navri/callbackx?code=c", "callback НАВРИ пришёл не на адрес возврата"},
      {{}, "https://evil@zelt.kimur.ru.x/navri/callback?code=c", "callback НАВРИ пришёл не на адрес возврата"},
  };
  for (const auto& c : cases) {
    const auto body = navri_callback_body(start_with_state(c.state), c.callback);
    ASSERT_FALSE(body) << c.callback;
    EXPECT_EQ(body.error(), c.error) << c.callback;
  }
}

TEST(NavriCallback, TokenRules) {
  // "token" is preferred over "authToken", and "data" is consulted when the top level has neither.
  EXPECT_EQ(callback_token(json{{"token", "t"}, {"authToken", "a"}}), "t");
  EXPECT_EQ(callback_token(json{{"data", {{"authToken", "a"}}}}), "a");
  EXPECT_EQ(callback_token(json{{"token", ""}}), "");
  // A value of the wrong type at the top hides the one in "data", the same rule as for the start
  // answer. An empty string, by contrast, is returned as it is.
  EXPECT_FALSE(callback_token(json{{"token", 5}, {"data", {{"token", "t"}}}}));
  EXPECT_FALSE(callback_token(json("token")));
}

TEST(RedirectTarget, MatchesByParts) {
  const std::string redirect = "https://zelt.kimur.ru/navri/callback";
  // The query and the fragment take no part in the match; the path must be equal as a whole, so a
  // longer path with the same beginning fails.
  EXPECT_TRUE(is_redirect_target("https://zelt.kimur.ru/navri/callback?code=1#x", redirect));
  EXPECT_TRUE(is_redirect_target("https://zelt.kimur.ru:443/navri/callback", redirect));
  EXPECT_FALSE(is_redirect_target("https://zelt.kimur.ru/navri/callback/more", redirect));
  EXPECT_FALSE(is_redirect_target("https://zelt.kimur.ru.evil/navri/callback", redirect));
  EXPECT_FALSE(is_redirect_target("http://zelt.kimur.ru/navri/callback", redirect));
  // An empty path and "/" are the same address.
  EXPECT_TRUE(is_redirect_target("https://h/", "https://h"));
  EXPECT_FALSE(is_redirect_target("https://h.evil/", "https://h"));
  // Two equal addresses still do not match when the scheme is plain http.
  EXPECT_FALSE(is_redirect_target("http://h/", "http://h"));
}

TEST(SilentWalk, AddressesAndRedirects) {
  NavriStart start{"https://navri.kimur.ru/auth?client_id=z", "https://zelt.kimur.ru/cb", {}};
  // The address already has a query, so prompt=none is joined with an ampersand.
  EXPECT_EQ(silent_walk_url(start), "https://navri.kimur.ru/auth?client_id=z&prompt=none");
  struct Case {
    const char* current;
    const char* location;
    const char* expected;
  };
  // An empty location gives the current address without its fragment, which is why a walk without
  // a Location asks the same address again. In the last row ".." leaves /b/ for the root, and the
  // space is escaped.
  const Case cases[] = {
      {"https://a/b/c?q#f", "", "https://a/b/c?q"},
      {"https://a/b/c", "d", "https://a/b/d"},
      {"https://a/b/c", "/x?y=1", "https://a/x?y=1"},
      {"https://a/b/c", "//other/p", "https://other/p"},
      {"https://a/b/c", "https://z/cb?code=1", "https://z/cb?code=1"},
      {"https://a/b/c", "../d e", "https://a/d%20e"},
  };
  for (const auto& c : cases) {
    const auto next = resolve_location(c.current, c.location);
    ASSERT_TRUE(next) << c.location << ": " << next.error();
    EXPECT_EQ(next.value().text, c.expected) << c.location;
  }
  // The first of repeated parameters is taken; a missing one gives an empty optional.
  EXPECT_EQ(query_value("https://z/cb?error=login_required&error=2", "error"), "login_required");
  EXPECT_FALSE(query_value("https://z/cb?code=1", "error"));
}

}  // namespace
}  // namespace zelt::api
