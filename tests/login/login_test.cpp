// The login lifecycle against the sign-on double, every path in its order:
// the saved session, its renewal, the portal's cookies with the silent walk,
// and the login window (here a recording shell: the test plays the browser).
#include "keychain_tls/tls_config.hpp"
#include "local_audio/local_audio.hpp"
#include "support/fake_app.hpp"
#include "support/portal_double.hpp"
#include "support/run_sync.hpp"
#include "support/sign_in_world.hpp"
#include "zelt/api/signon.hpp"
#include "zelt/api/web_url.hpp"
#include "zelt/kimur/link.hpp"
#include "zelt/login/login.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

namespace zelt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeApp;
using testing::SignInWorld;
using testing::SignOnDouble;

using Outcome = result<api::ZeltApi>;

// Three parts joined by dots, of which only the middle one carries data: the encoded JSON
// {"exp":N}. Tests make the double take such a token by listing it under "accept".
std::string token_with_exp(int64_t exp) {
  return "h." + api::base64_lite::encode(R"({"exp":)" + std::to_string(exp) + "}") + ".s";
}

// Whole seconds since the epoch, the unit the tests use for "exp".
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The portal, with the client embedded in it: its link is up, and it answers
// the request for the sign-on cookies with the given pairs.
struct EmbeddedPortal {
  // The order matters. The answerer is in place before the client connects, so no request can
  // arrive without one, and the settings turn to embedded only once the hello has been seen. The
  // lambda keeps the bare pointer, so the cookies must be a string that outlives the portal, such
  // as a literal.
  explicit EmbeddedPortal(const char* cookies) {
    portal.set_answerer([cookies](const json& request) -> std::optional<json> {
      // The reply repeats the request's id, which ties it to the request it answers.
      return json{{"id", request["id"]}, {"ok", json::parse(cookies)}};
    });
    link = kimur::connect({}, dir.path(), {10ms});
    EXPECT_TRUE(portal.wait_until([&] { return !portal.hellos().empty(); }));
    std::this_thread::sleep_for(50ms);  // the session's queue opens just after the hello
    auto settings = sign_in_settings();
    settings.embedded = true;
    set_sign_in_settings(settings);
  }

  // Declared first because the portal and the link both use its path; members are destroyed in
  // reverse, so the directory goes last.
  testing::TempDir dir;
  testing::PortalDouble portal{dir.path()};
  std::shared_ptr<kimur::Link> link;
};

// The sign-in runs as a future while the test thread plays the shell's loop and the user. Tests
// start it with begin() and must pass the future to drive(), since windows appear only when the
// posted work is run there.
class Login : public ::testing::Test {
 protected:
  // An empty base stands for the origin of the test's own service.
  std::future<Outcome> begin(std::string base = {}) {
    if (base.empty()) base = m_world.origin();
    return testing::spawn_future(logged_in(m_app, std::move(base)));
  }

  // Runs the shell's posted work until the sign-in ends; the browser acts on
  // each new login window.
  result<api::ZeltApi> drive(std::future<Outcome> done, const std::function<void(int window)>& browser = {}) {
    // Counts from 0 against everything in m_app.opened, so a drive expects that no earlier drive
    // of the same test opened a window.
    int windows = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (done.wait_for(5ms) != std::future_status::ready) {
      // Turns a sign-in that hangs into a test failure after a minute.
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the sign-in did not end";
        return fail("no end");
      }
      // Without this the sign-in would wait for ever for its window.
      m_app.run_posted();
      // A retry opens a window with the same label, so new windows are told apart by the number
      // opened and not by name.
      if (m_app.opened.size() > static_cast<size_t>(windows)) {
        ++windows;
        if (browser) browser(windows);
      }
    }
    return done.get();
  }

  // The navigation handler and the event handler of the open login window.
  shell::WindowOptions login_window() {
    EXPECT_TRUE(m_app.windows.count(kLoginLabel));
    // Returned by value: the handlers can still be called after the window has been erased from
    // the map.
    return m_app.windows[kLoginLabel];
  }

  // The user signs in on the sign-on's page: the form goes to the sign-on
  // server, whose answer sends the browser to the redirect address.
  std::string user_signs_in() {
    EXPECT_FALSE(m_app.navigations.empty());
    // The last navigation belongs to the newest window, so a retry posts the state of its own
    // attempt and not that of an earlier one.
    const auto auth_url = m_app.navigations.back().second;
    EXPECT_EQ(m_app.navigations.back().first, kLoginLabel);
    http::ClientBuilder builder;
    builder.tls(hls::tls_config(false).value());
    // The redirect must not be followed here. Its address is the result, and it has to reach the
    // service through the window's navigation handler.
    builder.max_redirects(0);
    const auto client = builder.build().value();
    // query_value gives decoded values, so they are encoded again for the form. A missing state is
    // sent empty, while a missing redirect_uri ends the test.
    const auto form = "redirect_uri=" + api::form_encode(api::query_value(auth_url, "redirect_uri").value()) +
                      "&state=" + api::form_encode(api::query_value(auth_url, "state").value_or("")) +
                      "&user=u&password=p";
    http::Request post{"POST",
                       "https://localhost:" + std::to_string(m_world.service().sign_on_port()) + "/login",
                       {{"Content-Type", "application/x-www-form-urlencoded"}},
                       form};
    const auto answer = testing::run_sync(client.send(post));
    EXPECT_TRUE(answer) << answer.error();
    return std::string(answer.value().header("location").value_or(""));
  }

  // The browser of a window: the user signs in and the sign-on's redirect
  // reaches the window's navigation handler, which must stop it.
  std::function<void(int)> signing_browser() {
    // Signs in afresh for each window, whatever its number. A false from on_navigation means the
    // window must not load that address.
    return [this](int) {
      const auto location = user_signs_in();
      EXPECT_FALSE(login_window().on_navigation(location)) << location;
    };
  }

  // Captures cannot be nested, so run must not start one itself. Its result comes back through
  // variables the lambda captures by reference.
  std::string stderr_of(const std::function<void()>& run) {
    ::testing::internal::CaptureStderr();
    run();
    return ::testing::internal::GetCapturedStderr();
  }

  // Built before the app and destroyed after it.
  SignInWorld m_world;
  FakeApp m_app;
};

TEST_F(Login, FirstStartWithoutSessionGoesThroughTheWindowAndKeepsTheSession) {
  // Only a starting value: the lambda below has to have something to assign to.
  result<api::ZeltApi> api = fail("");
  const auto err = stderr_of([&] { api = drive(begin(), signing_browser()); });
  ASSERT_TRUE(api) << api.error() << err;
  EXPECT_NE(err.find("[zelt] сохранённая сессия: нет\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[zelt] сессия Zevire не подошла (куки localhost: ), открываем окно\n"), std::string::npos)
      << err;
  // The window as the user sees it, and its end.
  ASSERT_EQ(m_app.opened, std::vector<std::string>{kLoginLabel});
  // The window's closing is posted too and may still be queued when the future is ready, so the
  // queue is run once more.
  m_app.run_posted();
  EXPECT_EQ(m_app.destroyed, std::vector<std::string>{kLoginLabel});
  // The slot, the session file and a signed-in client.
  EXPECT_TRUE(testing::run_sync(api::validate(api.value())));
  // The client, the slot and the session file must all hold this one token.
  const auto token = *api.value().token();
  EXPECT_EQ(TOKEN().session->token, token);
  const auto saved = m_world.saved_plaintext();
  ASSERT_TRUE(saved);
  EXPECT_EQ(api::read_session(*saved).value().token, token);
  // Compares the start of the text, so the token has to stay the first key of the saved JSON.
  EXPECT_EQ(saved->rfind(R"({"token":")", 0), 0u);
}

TEST_F(Login, WindowOptionsAndNavigationRules) {
  auto done = begin();
  // Kept outside the lambda because the window may be gone once drive returns.
  std::optional<shell::WindowOptions> seen;
  const auto api = drive(std::move(done), [&](int) {
    seen = login_window();
    const auto& start_url = m_app.navigations.back().second;
    // Navigations inside the sign-on go on; lookalikes of the redirect address too.
    EXPECT_TRUE(seen->on_navigation(start_url));
    // The callback path has to match to its end: "callbackx" is an ordinary page.
    EXPECT_TRUE(seen->on_navigation(m_world.origin() + "/navri/callbackx?code=1"));
    // substr(5) cuts "https", so this is the same host, port and path over plain http.
    EXPECT_TRUE(seen->on_navigation("http" + m_world.origin().substr(5) + "/navri/callback?code=1"));
    const auto location = user_signs_in();
    EXPECT_FALSE(seen->on_navigation(location));
    // A second visit is stopped too and delivers nothing more.
    EXPECT_FALSE(seen->on_navigation(location + "&again=1"));
  });
  ASSERT_TRUE(api) << api.error();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->page, "index.html");
  EXPECT_EQ(seen->title, "Вход в Zelt");
  EXPECT_EQ(seen->size.width, 520);
  EXPECT_EQ(seen->size.height, 720);
  EXPECT_FALSE(seen->bridge);
  EXPECT_EQ(seen->user_agent, api::kBrowserUserAgent);
}

TEST_F(Login, ValidSavedSessionIsRenewedWithoutAnyWindow) {
  // The extra 30 s absorb the run time: anything from 1830 down to 1800 s left is logged as 30
  // minutes.
  const auto saved = token_with_exp(now() + 1800 + 30);
  m_world.service().script({{"accept", {saved}}});
  m_world.save_plaintext(api::session_json({saved, {{"zelt_sid", "old"}}}));
  result<api::ZeltApi> api = fail("");
  const auto err = stderr_of([&] { api = drive(begin()); });
  ASSERT_TRUE(api) << api.error() << err;
  EXPECT_NE(err.find("[zelt] сохранённая сессия: есть\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[zelt] токен действует ещё 30 мин\n"), std::string::npos) << err;
  EXPECT_TRUE(m_app.opened.empty());
  // Renewed at once: a new token in the slot and in the file.
  const auto token = *api.value().token();
  // The saved token was still valid, so a different one proves that renewal does not wait for
  // expiry.
  EXPECT_NE(token, saved);
  EXPECT_EQ(TOKEN().session->token, token);
  EXPECT_EQ(api::read_session(*m_world.saved_plaintext()).value().token, token);
  // The saved cookie went along with the token.
  const auto refresh = m_world.service().service_requests("/auth/navri/refresh");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(SignOnDouble::header(refresh[0], "Cookie"), "zelt_sid=old");

  // A second call reads no file: the slot's session is validated and renewed again.
  std::filesystem::remove(m_world.session_file());
  // With the file gone, success here can only come from the session held in the slot.
  const auto again = drive(begin());
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(*again.value().token(), token);
  // The count covers both sign-ins, one renewal each.
  EXPECT_EQ(m_world.service().service_requests("/auth/navri/refresh").size(), 2u);
}

TEST_F(Login, ValidSessionWhoseRenewalFailsStillSignsIn) {
  // 600 s past its expiry, which the log shows as -10 minutes. The service accepts the token, and
  // that is what counts.
  const auto saved = token_with_exp(now() - 600);  // the expiry decides nothing
  m_world.service().script({{"accept", {saved}}, {"refresh", "fail"}});
  m_world.save_plaintext(api::session_json({saved, {}}));
  result<api::ZeltApi> api = fail("");
  const auto err = stderr_of([&] { api = drive(begin()); });
  ASSERT_TRUE(api) << api.error();
  EXPECT_EQ(*api.value().token(), saved);
  EXPECT_NE(err.find("[zelt] токен действует ещё -10 мин\n"), std::string::npos) << err;
  // The server's error body is logged with the token value replaced by ***.
  EXPECT_NE(err.find(R"([zelt] продление при запуске: navri/refresh: HTTP 401 Unauthorized {"error":"invalid_grant","token":"***"})"),
            std::string::npos)
      << err;
  EXPECT_TRUE(m_app.opened.empty());
}

TEST_F(Login, ExpiredSessionIsRenewedWithoutSignOn) {
  // The double renews this token but does not accept it, so validation gets a 401 and renewal
  // succeeds.
  m_world.service().script({{"refreshable", {"expired-token"}}});
  m_world.save_plaintext("expired-token");  // an older client's bare token
  result<api::ZeltApi> api = fail("");
  const auto err = stderr_of([&] { api = drive(begin()); });
  ASSERT_TRUE(api) << api.error() << err;
  EXPECT_NE(err.find("[zelt] токен не принят: HTTP 401 Unauthorized\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[zelt] сессия продлена без входа\n"), std::string::npos) << err;
  EXPECT_TRUE(m_app.opened.empty());
  // No sign-on was even begun.
  EXPECT_TRUE(m_world.service().service_requests("/auth/navri/authentication-flow").empty());
  EXPECT_EQ(api::read_session(*m_world.saved_plaintext()).value().token, *api.value().token());
}

TEST_F(Login, RefusedRenewalThenPortalCookiesThenSilentWalk) {
  EmbeddedPortal embedded(R"([["NAVRI_SESSION","s1"],["other","x"]])");
  m_world.service().script({{"sso_sessions", {"s1"}}, {"hops", 2}});
  // This token is listed neither as accepted nor as refreshable, so validation and renewal both
  // fail and the portal's cookies are the next step.
  m_world.save_plaintext(api::session_json({"rejected", {}}));

  result<api::ZeltApi> api = fail("");
  const auto err = stderr_of([&] { api = drive(begin()); });
  // Stopped before the ASSERTs, since a failing ASSERT returns from the test at once.
  embedded.link->stop();
  ASSERT_TRUE(api) << api.error() << err;
  EXPECT_NE(err.find("[zelt] продление не удалось: navri/refresh: HTTP 401 Unauthorized"), std::string::npos) << err;
  EXPECT_NE(err.find("[zelt] вошли по сессии Zevire, без окна\n"), std::string::npos) << err;
  EXPECT_TRUE(m_app.opened.empty());
  EXPECT_TRUE(testing::run_sync(api::validate(api.value())));
  ASSERT_EQ(embedded.portal.requests().size(), 1u);
  EXPECT_EQ(embedded.portal.requests()[0]["type"], "navri_cookies");
  // The portal's cookies reached the sign-on server only.
  for (const auto& r : m_world.service().requests()) {
    const bool sign_on = r.value("server", "") == "signon";
    // Comparing two booleans checks both directions: each sign-on request carries exactly these
    // two cookies, and no request to another server does.
    EXPECT_EQ(SignOnDouble::header(r, "Cookie") == "NAVRI_SESSION=s1; other=x", sign_on)
        << r.dump();
  }
}

TEST_F(Login, SilentWalkThatMissesOpensTheWindow) {
  // This session is not among the double's sso_sessions, so the silent walk gets login_required.
  EmbeddedPortal embedded(R"([["NAVRI_SESSION","stale"]])");
  result<api::ZeltApi> api = fail("");
  const auto err = stderr_of([&] { api = drive(begin(), signing_browser()); });
  embedded.link->stop();
  ASSERT_TRUE(api) << api.error() << err;
  EXPECT_NE(err.find("[zelt] тихий вход: НАВРИ ответил login_required\n"), std::string::npos) << err;
  // The line gives the cookie's name without its value.
  EXPECT_NE(err.find("[zelt] сессия Zevire не подошла (куки localhost: NAVRI_SESSION), открываем окно\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(m_app.opened.size(), 1u);
}

TEST_F(Login, StandaloneTakesTheCookiesOfAWindowLabelledMain) {
  // No window of the client carries that label; were there one, its web
  // view's cookies would be the sign-on cookies.
  m_app.add_window("main");
  // The store holds every site's cookies; only the sign-on host's go along.
  m_app.cookies["main"] = {{"example.org", "TRACKER", "t"},
                           {".localhost", "NAVRI_SESSION", "s1"},
                           {"notlocalhost", "LOOKALIKE", "l"},
                           {"sso.localhost", "SUBDOMAIN", "d"},
                           {"LOCALHOST", "CASE", "c"}};
  // Only ".localhost" matches the host "localhost". "notlocalhost" lacks the dot before the
  // suffix, "sso.localhost" is narrower than the host, and "LOCALHOST" differs in case.
  m_world.service().script({{"sso_sessions", {"s1"}}});
  result<api::ZeltApi> api = fail("");
  const auto err = stderr_of([&] { api = drive(begin()); });
  ASSERT_TRUE(api) << api.error() << err;
  EXPECT_NE(err.find("[zelt] вошли по сессии Zevire, без окна\n"), std::string::npos) << err;
  EXPECT_EQ(m_app.opened, std::vector<std::string>{});
  // Guards the loop below, which would pass with nothing checked if no request had reached the
  // sign-on server.
  bool walked = false;
  for (const auto& r : m_world.service().requests()) {
    if (r.value("server", "") != "signon") continue;
    walked = true;
    EXPECT_EQ(SignOnDouble::header(r, "Cookie"), "NAVRI_SESSION=s1") << r.dump();
  }
  EXPECT_TRUE(walked);
}

TEST_F(Login, PortalDownMeansNoCookiesAndTheWindow) {
  auto settings = sign_in_settings();
  // Embedded, but with no link started: asking for the cookies fails, is logged, and counts as
  // having none.
  settings.embedded = true;
  set_sign_in_settings(settings);
  result<api::ZeltApi> api = fail("");
  const auto err = stderr_of([&] { api = drive(begin(), signing_browser()); });
  ASSERT_TRUE(api) << api.error() << err;
  EXPECT_NE(err.find("[zelt] куки «Zevire»: нет связи с «Кимуром»\n"), std::string::npos) << err;
  EXPECT_NE(err.find("(куки localhost: ), открываем окно\n"), std::string::npos) << err;
}

TEST_F(Login, ClosedWindowEndsTheSignIn) {
  result<api::ZeltApi> api = fail("");
  api = drive(begin(), [&](int) {
    // The user closes the window: its destroyed event.
    const auto window = login_window();
    m_app.windows.erase(kLoginLabel);
    window.on_event(shell::WindowEvent::Destroyed);
  });
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error(), "окно входа закрыто");
  EXPECT_EQ(m_app.opened.size(), 1u);
  // A cancelled sign-in leaves nothing behind, neither in the slot nor on disk.
  EXPECT_FALSE(TOKEN().session);
  EXPECT_FALSE(std::filesystem::exists(m_world.session_file()));
}

TEST_F(Login, TemporarilyUnavailableGivesThreeWindows) {
  // One error for each login attempt, so every window fails.
  m_world.service().script({{"login_errors", {"temporarily_unavailable", "temporarily_unavailable",
                                              "temporarily_unavailable"}}});
  result<api::ZeltApi> api = fail("");
  const auto err = stderr_of([&] { api = drive(begin(), signing_browser()); });
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error(), "НАВРИ: temporarily_unavailable попробуйте позже");
  EXPECT_EQ(m_app.opened.size(), 3u);
  // Three windows but only two of these lines: the first two failures are retried, the third is
  // returned as the error.
  const std::string line = "[zelt] НАВРИ: temporarily_unavailable попробуйте позже, повторяем вход\n";
  const auto first = err.find(line);
  ASSERT_NE(first, std::string::npos) << err;
  const auto second = err.find(line, first + 1);
  ASSERT_NE(second, std::string::npos) << err;
  EXPECT_EQ(err.find(line, second + 1), std::string::npos) << err;
}

TEST_F(Login, TemporarilyUnavailableOnceThenSignedIn) {
  m_world.service().script({{"login_errors", {"temporarily_unavailable"}}});
  const auto api = drive(begin(), signing_browser());
  ASSERT_TRUE(api) << api.error();
  // The first window uses up the only scripted error and the second signs in.
  EXPECT_EQ(m_app.opened.size(), 2u);
}

TEST_F(Login, KeyStoreNotReadyMeansNoSessionReadAndNoneSaved) {
  m_world.save_plaintext(api::session_json({"whatever", {}}));
  // Closed only after the file was written, so there is a session on disk that cannot be opened
  // now.
  m_world.set_cipher_ready(false);
  const auto before = testing::read_file(m_world.session_file());
  result<api::ZeltApi> api = fail("");
  const auto err = stderr_of([&] { api = drive(begin(), signing_browser()); });
  ASSERT_TRUE(api) << api.error();
  EXPECT_NE(err.find("[zelt] сохранённая сессия: нет\n"), std::string::npos) << err;
  // A closed key gate counts as no session, not as a damaged one.
  EXPECT_EQ(err.find("не читается"), std::string::npos) << err;
  // The sign-in succeeded, but its session must not overwrite a file that may open again once the
  // key is there.
  EXPECT_EQ(testing::read_file(m_world.session_file()), before);
}

TEST_F(Login, DamagedSessionFileIsSaidAndReplaced) {
  m_world.save_plaintext("x");
  auto bytes = testing::read_file(m_world.session_file());
  // One flipped bit is enough, because the cipher authenticates the whole chunk.
  bytes.back() ^= 1;
  testing::write_file(m_world.session_file(), bytes);
  result<api::ZeltApi> api = fail("");
  const auto err = stderr_of([&] { api = drive(begin(), signing_browser()); });
  ASSERT_TRUE(api) << api.error();
  EXPECT_NE(err.find("[zelt] сохранённая сессия не читается: "), std::string::npos) << err;
  // Unlike with a missing key, a damaged file is overwritten by the new session.
  EXPECT_EQ(api::read_session(*m_world.saved_plaintext()).value().token, *api.value().token());
}

TEST_F(Login, ForeignOriginsAreNeverSignedInTo) {
  // Another host, the right host over plain http, and a name that merely begins with the right
  // origin.
  for (const std::string& base : {std::string("https://evil.example"), "http" + m_world.origin().substr(5),
                                 m_world.origin() + ".evil.example"}) {
    const auto api = drive(begin(base));
    ASSERT_FALSE(api) << base;
    EXPECT_NE(api.error().find("вход возможен только в"), std::string::npos) << api.error();
  }
  // The refusal comes before any network traffic, so no request was made at all.
  EXPECT_TRUE(m_world.service().requests().empty());
  // The origin with a trailing "/" is the same service.
  const auto api = drive(begin(m_world.origin() + "/"), signing_browser());
  EXPECT_TRUE(api) << api.error();
}

TEST_F(Login, FinishFailureAfterSilentLandingIsReturnedWithoutWindow) {
  EmbeddedPortal embedded(R"([["NAVRI_SESSION","s1"]])");
  // The second argument scripts the reply of a single route: the callback answers 503 after the
  // silent walk has already landed.
  m_world.service().script({{"sso_sessions", {"s1"}}},
                           json::array({{{"method", "POST"},
                                         {"path", "/auth/navri/callback"},
                                         {"responses", {{{"status", 503}, {"json", {{"error", "busy"}}}}}}}}));
  const auto api = drive(begin());
  embedded.link->stop();
  ASSERT_FALSE(api);
  // Only the beginning is compared, as further text follows the bracket.
  EXPECT_EQ(api.error().rfind("navri/callback: HTTP 503 Service Unavailable (", 0), 0u) << api.error();
  // The cookies did their part and the service failed, so no window is offered.
  EXPECT_TRUE(m_app.opened.empty());
}

TEST_F(Login, RefresherRenewsTheSlotAndTheFile) {
  auto settings = sign_in_settings();
  // Short enough for renewals to happen while the test waits.
  settings.refresh_every = 50ms;
  set_sign_in_settings(settings);
  const auto api = drive(begin(), signing_browser());
  ASSERT_TRUE(api) << api.error();
  const auto first = *api.value().token();
  ::testing::internal::CaptureStderr();
  // Waits for two renewal requests, for at most 400 pauses of 10 ms, about 4 s.
  for (int i = 0; i < 400 && m_world.service().service_requests("/auth/navri/refresh").size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The renewal is saved under the slot's lock: wait for the slot to show it.
  std::string renewed;
  for (int i = 0; i < 400; ++i) {
    // Held while the session is read and released at the end of each pass, so the refresher can
    // take the lock in between.
    auto guard = testing::run_sync(TOKEN().mutex.lock());
    if (TOKEN().session && TOKEN().session->token != first) {
      renewed = TOKEN().session->token;
      break;
    }
  }
  const auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(renewed.empty());
  // The double's tokens live an hour.
  const bool hour = err.find("[zelt] сессия продлена, действует ещё 60 мин\n") != std::string::npos ||
                    err.find("[zelt] сессия продлена, действует ещё 59 мин\n") != std::string::npos;
  // Either minute is right: a full 3600 s gives 60, and one second less already rounds down to 59.
  EXPECT_TRUE(hour) << err;
  EXPECT_NE(api::read_session(*m_world.saved_plaintext()).value().token, first);
  // The refresher sleeps long again before the test's world goes away.
  settings.refresh_every = std::chrono::hours(1);
  set_sign_in_settings(settings);
  // Ends once the number of requests has stayed the same over 200 ms, four of the short periods,
  // which shows that the refresher has taken up the long one.
  for (size_t seen = 0; seen != m_world.service().service_requests("/auth/navri/refresh").size();) {
    seen = m_world.service().service_requests("/auth/navri/refresh").size();
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace
}  // namespace zelt
