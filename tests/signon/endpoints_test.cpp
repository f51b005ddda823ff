// The sign-on and service endpoints against the sign-on double: the service
// at the stand's name (sent to 127.0.0.1 by the built-in overrides) and the
// sign-on server Navri at "localhost", both over verified TLS.
#include "support/home_dir.hpp"
#include "support/run_sync.hpp"
#include "support/signon_double.hpp"
#include "support/test_pki.hpp"
#include "trust/trust.hpp"
#include "zelt/api/signon.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelt::api {
namespace {

using namespace zelt::testing;
using nlohmann::json;

// Each test gets its own home directory, certificate authority and double, so scripted answers and
// recorded requests do not carry over from one test to the next.
class Endpoints : public ::testing::Test {
 protected:
  // The order matters: the authority's certificate must be a trust anchor before a client
  // connects, and the origin can be built only once the double is up and knows its service port.
  void SetUp() override {
    write_private_file(m_home.path() / "ca.pem", m_ca.cert_pem());
    trust::add_test_anchors(m_home.path() / "ca.pem");
    // One certificate names both hosts, because the service is reached as zelt-stand.kimur.ru and
    // the sign-on server as localhost, and both connections are verified.
    const auto server = m_ca.issue({"stand", {"zelt-stand.kimur.ru", "localhost"}});
    m_double = std::make_unique<SignOnDouble>(SignOnDouble::Options{m_home.path(), server.cert_pem, server.key_pem});
    m_origin = "https://zelt-stand.kimur.ru:" + std::to_string(m_double->service_port());
  }

  http::Client walk_client() { return silent_walk_client().value(); }

  // A client signed in through the silent walk with a sign-on session.
  ZeltApi signed_in() {
    // The session name must match the NAVRI_SESSION cookie passed to the walk below. With no known
    // session the walk ends as Missed and there is nothing to finish.
    m_double->script({{"sso_sessions", {"s1"}}});
    ZeltApi api(m_origin);
    const auto start = run_sync(navri_start(api));
    // The checks here are EXPECT and not ASSERT because a fatal assertion can only be used in a
    // function that returns void.
    EXPECT_TRUE(start) << start.error();
    const auto walk = run_sync(navri_silent(start.value(), {{"NAVRI_SESSION", "s1"}}, walk_client(), "localhost"));
    EXPECT_EQ(walk.outcome, SilentWalk::Outcome::Landed) << walk.text;
    // After a landed walk its text is the callback address. It goes back together with the same
    // client, which holds the flow cookie, and the same start, which holds the state and the
    // redirect address.
    const auto finished = run_sync(navri_finish(api, start.value(), walk.text));
    EXPECT_TRUE(finished) << finished.error();
    return api;
  }

  // Members are destroyed in reverse order, so the double goes before the home directory whose
  // path it was given.
  TempHome m_home;
  TestCa m_ca{"Zelt Test Root"};
  std::unique_ptr<SignOnDouble> m_double;
  std::string m_origin;
};

TEST_F(Endpoints, SignOnStartBuildsTheAddressAndKeepsTheFlowCookie) {
  // The origin is passed with a trailing slash to show that the redirect address still has a
  // single slash before "navri".
  ZeltApi api(m_origin + "/");
  const auto start = run_sync(navri_start(api));
  ASSERT_TRUE(start) << start.error();
  const std::string redirect = m_origin + "/navri/callback";
  EXPECT_EQ(start.value().redirect_uri, redirect);
  // A search with rfind from position 0 that gives 0 means "starts with". The comparison stops at
  // "state=" because the double picks the value that follows.
  EXPECT_EQ(start.value().auth_url.rfind("https://localhost:" + std::to_string(m_double->sign_on_port()) +
                                             "/auth?client_id=zelt-desktop&response_type=code&response_mode=query"
                                             "&scope=openid+profile&state=",
                                         0),
            0u)
      << start.value().auth_url;
  EXPECT_NE(start.value().auth_url.find("&redirect_uri=" + form_encode(redirect)), std::string::npos);
  ASSERT_EQ(api.cookies().size(), 1u);
  EXPECT_EQ(api.cookies()[0].first, "zelt_flow");
  // The sign-on requests carry no authentication headers; the second start
  // sends back the cookie of the first.
  const auto flow = api.cookies()[0].second;
  ASSERT_TRUE(run_sync(navri_start(api)));
  const auto seen = m_double->service_requests("/auth/navri/authentication-flow");
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(SignOnDouble::header(r, "X-Client-AuthType"), "");
    EXPECT_EQ(SignOnDouble::header(r, "Authorization"), "");
  }
  // The first request came from a fresh client with no cookie to send, so the header reads as
  // empty.
  EXPECT_EQ(SignOnDouble::header(seen[0], "Cookie"), "");
  EXPECT_EQ(SignOnDouble::header(seen[1], "Cookie"), "zelt_flow=" + flow);
}

TEST_F(Endpoints, SignOnStartErrors) {
  // Scripts one answer for the start request and runs it on a new client, so that no cookie is
  // left from the case before. Success comes back as "ok", which lets each case compare a plain
  // string.
  const auto route = [&](json response) {
    m_double->script(json::object(), json::array({{{"method", "POST"},
                                                   {"path", "/auth/navri/authentication-flow"},
                                                   {"responses", {response}}}}));
    ZeltApi api(m_origin);
    auto start = run_sync(navri_start(api));
    return start ? std::string("ok") : start.error();
  };
  // The error text carries the status, the address, the Server header and the body, with the value
  // of "password" replaced by ***.
  EXPECT_EQ(route({{"status", 502}, {"headers", {{"Server", "edge"}}}, {"json", {{"password", "x"}}}}),
            "authentication-flow: HTTP 502 Bad Gateway (" + m_origin +
                R"(/auth/navri/authentication-flow, server "edge"): {"password":"***"})");
  // An answer without the key and a body that is not JSON give the same error, so a 200 with an
  // HTML page is not reported as a parsing failure.
  EXPECT_EQ(route({{"status", 200}, {"json", {{"clientId", "z"}}}}), "в authentication-flow нет authEndpoint");
  EXPECT_EQ(route({{"status", 200}, {"body", "<html>"}}), "в authentication-flow нет authEndpoint");
  // Nothing listens there.
  ZeltApi gone("https://zelt-stand.kimur.ru:1");
  const auto start = run_sync(navri_start(gone));
  ASSERT_FALSE(start);
  // Only the prefix is compared, since the rest describes the connection failure.
  EXPECT_EQ(start.error().rfind("authentication-flow: ", 0), 0u) << start.error();
}

TEST_F(Endpoints, SilentSignOnThenFinishGivesAnAcceptedToken) {
  ::testing::internal::CaptureStderr();
  // Capturing is already on, as the cookie line is written during the sign-in. It is read back
  // before the other calls so that only sign-in output is searched.
  ZeltApi api = signed_in();
  const auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(api.token());
  EXPECT_TRUE(run_sync(validate(api)));
  EXPECT_TRUE(api.token_expires_at());
  // The service's cookies after the sign-on, by name only.
  EXPECT_NE(err.find("[zelt] куки сервера после входа: zelt_sid\n"), std::string::npos) << err;
  // The callback body in key order, with the start's redirect address.
  const auto callback = m_double->service_requests("/auth/navri/callback");
  ASSERT_EQ(callback.size(), 1u);
  const auto body = callback[0]["body"].get<std::string>();
  // The code and the session state differ from run to run, so the body is checked by the fixed
  // text around them: "code" first, then "redirect_uri", then "session_state".
  EXPECT_EQ(body.rfind(R"({"code":")", 0), 0u) << body;
  EXPECT_NE(body.find(R"(","redirect_uri":")" + m_origin + R"(/navri/callback","session_state":"ss-)"),
            std::string::npos)
      << body;
  EXPECT_EQ(SignOnDouble::header(callback[0], "Content-Type"), "application/json");
  // The portal's cookie went to the sign-on server and nowhere else.
  for (const auto& r : m_double->requests()) {
    const bool sign_on = r.value("server", "") == "signon";
    EXPECT_EQ(SignOnDouble::header(r, "Cookie").find("NAVRI_SESSION") != std::string::npos, sign_on) << r.dump();
  }
  const auto auth = m_double->sign_on_requests("/auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_NE(auth[0]["query"].get<std::string>().find("&prompt=none"), std::string::npos);
  EXPECT_EQ(SignOnDouble::header(auth[0], "User-Agent"), kBrowserUserAgent);
}

TEST_F(Endpoints, SilentWalkOutcomes) {
  ZeltApi api(m_origin);
  // One start serves all the walks below. They only read it, and the cases that need another
  // address change a copy.
  const auto start = run_sync(navri_start(api)).value();
  const SignOnCookies cookies{{"NAVRI_SESSION", "s1"}};
  const auto walk = [&](json knobs) {
    m_double->script(knobs);
    return run_sync(navri_silent(start, cookies, walk_client(), "localhost"));
  };
  // Three relative hops after the first answer: the fifth pass lands.
  const auto chained = walk({{"sso_sessions", {"s1"}}, {"hops", 3}});
  EXPECT_EQ(chained.outcome, SilentWalk::Outcome::Landed) << chained.text;
  // Four hops: the fifth answer's address is not looked at.
  EXPECT_EQ(walk({{"sso_sessions", {"s1"}}, {"hops", 4}}).outcome, SilentWalk::Outcome::Missed);

  ::testing::internal::CaptureStderr();
  // Missed means that the server answered but the walk did not reach the redirect address. The
  // refusal for lack of a session and the plain page are told apart only by the log lines checked
  // below.
  EXPECT_EQ(walk({{"sso_sessions", json::array()}}).outcome, SilentWalk::Outcome::Missed);
  EXPECT_EQ(walk({{"silent", "page"}}).outcome, SilentWalk::Outcome::Missed);
  // The double keeps its request log across scripts, so the count is taken just before the walk
  // and the check looks at the difference.
  const auto before = m_double->sign_on_requests("/auth").size();
  EXPECT_EQ(walk({{"silent", "no_location"}}).outcome, SilentWalk::Outcome::Missed);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[zelt] тихий вход: НАВРИ ответил login_required\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[zelt] тихий вход: 200 OK на localhost/auth\n"), std::string::npos) << err;
  // Without a location the same address is asked again, five times.
  EXPECT_EQ(m_double->sign_on_requests("/auth").size(), before + 5);

  // Nothing listens at the sign-on address: the walk fails with the host.
  NavriStart nowhere = start;
  nowhere.auth_url = "https://localhost:1/auth?x=1";
  const auto failed = run_sync(navri_silent(nowhere, cookies, walk_client(), "localhost"));
  EXPECT_EQ(failed.outcome, SilentWalk::Outcome::Failed);
  EXPECT_EQ(failed.text.rfind("localhost: ", 0), 0u) << failed.text;
  // A sign-on that sends the browser to plain http: the cookies stay home.
  m_double->script({{"sso_sessions", {"s1"}}, {"hops", 1}}, json::array({{{"method", "GET"},
                                                                          {"path", "/auth"},
                                                                          {"responses", {{{"status", 302}}}}}}));
  NavriStart plain = start;
  // The port is the live sign-on port, so the refusal comes from the scheme and not from a failed
  // connection.
  plain.auth_url = "http://localhost:" + std::to_string(m_double->sign_on_port()) + "/auth";
  const auto refused = run_sync(navri_silent(plain, cookies, walk_client(), "localhost"));
  EXPECT_EQ(refused.outcome, SilentWalk::Outcome::Failed);
  EXPECT_EQ(refused.text, "localhost: адрес не https");
}

TEST_F(Endpoints, FinishRefusesWithoutSending) {
  ZeltApi api(m_origin);
  // The state is dereferenced in the cases below, so they rely on the double's answer having one.
  const auto start = run_sync(navri_start(api)).value();
  // Every case uses the same client and start. A refused callback does not use them up: the last
  // case still gets through to the service.
  const auto finish = [&](const std::string& callback) {
    auto done = run_sync(navri_finish(api, start, callback));
    return done ? std::string("ok") : done.error();
  };
  const std::string back = start.redirect_uri;
  // The text is the error, a space and the description. With no description the trailing space
  // stays.
  EXPECT_EQ(finish(back + "?error=access_denied&state=" + *start.state), "НАВРИ: access_denied ");
  EXPECT_EQ(finish(back + "?state=" + *start.state), "в callback НАВРИ нет code");
  EXPECT_EQ(finish(back + "?code=c&state=other"), "callback НАВРИ с чужим state");
  EXPECT_EQ(finish("https://elsewhere.example/navri/callback?code=c&state=" + *start.state),
            "callback НАВРИ пришёл не на адрес возврата");
  // This must come before the next case, which does reach the service. An empty log here shows
  // that the four refusals above were decided locally.
  EXPECT_TRUE(m_double->service_requests("/auth/navri/callback").empty());
  // A code the service does not know: its error, masked, and no token.
  const auto unknown = finish(back + "?code=nope&state=" + *start.state);
  EXPECT_EQ(unknown.rfind("navri/callback: HTTP 400 Bad Request (", 0), 0u) << unknown;
  EXPECT_FALSE(api.token());
}

TEST_F(Endpoints, RefreshModes) {
  ZeltApi api = signed_in();
  // A copy, not a reference, so the old value is still there to compare after the refresh replaces
  // the token.
  const auto first = *api.token();
  ASSERT_TRUE(run_sync(refresh(api)));
  const auto second = *api.token();
  EXPECT_NE(second, first);  // a new token inside "data"
  EXPECT_TRUE(run_sync(validate(api)));

  m_double->script({{"refresh", "keep"}});
  ASSERT_TRUE(run_sync(refresh(api)));
  // Both "keep" and "empty" count as a successful refresh that leaves the current token in place.
  // An empty answer must not wipe it.
  EXPECT_EQ(*api.token(), second);
  m_double->script({{"refresh", "empty"}});
  ASSERT_TRUE(run_sync(refresh(api)));
  EXPECT_EQ(*api.token(), second);

  m_double->script({{"refresh", "fail"}});
  const auto failed = run_sync(refresh(api));
  ASSERT_FALSE(failed);
  // The refused token that the body echoes never reaches a log line.
  EXPECT_EQ(failed.error(), R"(navri/refresh: HTTP 401 Unauthorized {"error":"invalid_grant","token":"***"})");
  // A failed refresh keeps the old token too; the caller sees only the error.
  EXPECT_EQ(*api.token(), second);
  // The refresh request is an authorised one.
  const auto seen = m_double->service_requests("/auth/navri/refresh");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(SignOnDouble::header(seen.back(), "X-Zelt-AuthType"), "navri");
  // The last request is the failed one. It carries the second token because neither "keep" nor
  // "empty" changed it.
  EXPECT_EQ(SignOnDouble::header(seen.back(), "Authorization"), "Bearer " + second);
}

TEST_F(Endpoints, ValidationAndPages) {
  ZeltApi stranger(m_origin);
  stranger.set_token("unknown");
  ::testing::internal::CaptureStderr();
  // The result is a plain false both for a refused token and for an unreachable service; only the
  // log line says which it was.
  EXPECT_FALSE(run_sync(validate(stranger)));
  ZeltApi gone("https://zelt-stand.kimur.ru:1");
  EXPECT_FALSE(run_sync(validate(gone)));
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[zelt] токен не принят: HTTP 401 Unauthorized\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[zelt] проверка токена: "), std::string::npos) << err;

  ZeltApi api = signed_in();
  const auto rooms = run_sync(owned_rooms(api, 0, 50));
  ASSERT_TRUE(rooms) << rooms.error();
  EXPECT_EQ(rooms.value()["data"]["items"].size(), 3u);
  const auto history = run_sync(meeting_history(api, 7, 20));
  ASSERT_TRUE(history) << history.error();
  // The two numbers are the offset and then the limit: 7 and 20 become offset=7&limit=20.
  EXPECT_EQ(m_double->service_requests("/meeting-history").back()["query"], "offset=7&limit=20");
  // Validation asks for the same path, so only the latest request is the one wanted. The check has
  // to stay before the refused call below, which would become the latest.
  EXPECT_EQ(m_double->service_requests("/room/owned").back()["query"], "offset=0&limit=50");
  const auto refused = run_sync(owned_rooms(stranger, 0, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("HTTP 401 Unauthorized (", 0), 0u) << refused.error();

  // A 204 from the validation path is an accepted token.
  m_double->script(json::object(),
                   json::array({{{"method", "GET"}, {"path", "/room/owned"}, {"responses", {{{"status", 204}}}}}}));
  // The same token was refused at the start of the test, so the scripted 204 alone makes the
  // difference.
  EXPECT_TRUE(run_sync(validate(stranger)));
}

TEST(RoomSegment, OneEscapedSegment) {
  EXPECT_EQ(room_segment("abc-123_x.y~").value().text, "abc-123_x.y~");
  // A percent sign is escaped as well, so text that is already escaped would be escaped twice. A
  // space becomes %20, not the plus sign used in form encoding.
  EXPECT_EQ(room_segment("a/b?c#d%e f").value().text, "a%2Fb%3Fc%23d%25e%20f");
  // Escaping works on UTF-8 bytes: seven Cyrillic letters of two bytes each give fourteen escapes.
  EXPECT_EQ(room_segment("комната").value().text, "%D0%BA%D0%BE%D0%BC%D0%BD%D0%B0%D1%82%D0%B0");
  EXPECT_EQ(room_segment("...").value().text, "...");
  // An empty segment would leave the path without a room, and "." and ".." are dot segments that
  // address resolution removes. Three dots have no such meaning and pass.
  for (const char* refused : {"", ".", ".."}) EXPECT_FALSE(room_segment(refused)) << refused;
}

}  // namespace
}  // namespace zelt::api
