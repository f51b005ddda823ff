#include "zelt/login/login.hpp"

#include "base/settings.hpp"
#include "base/text.hpp"
#include "dev_env/dev_env.hpp"
#include "zelt/api/signon.hpp"
#include "zelt/app/run_mode.hpp"
#include "zelt/login/portal_cookies.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace zelt {
namespace asio = boost::asio;

namespace {

// Never destroyed: the refresher reads them for the life of the process.
std::mutex& g_settings_mutex = *new std::mutex;
std::optional<SignInSettings>& g_settings = *new std::optional<SignInSettings>;  // guarded by g_settings_mutex

void say(const std::string& line) { std::fputs(line.c_str(), stderr); }

std::string without_trailing_slashes(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin);
}

// Whole minutes from now to the expiry, truncated towards zero.
int64_t minutes_left(int64_t expiry) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return (expiry - std::max<int64_t>(now, 0)) / 60;
}

std::string joined_names(const SignOnCookies& cookies) {
  std::string names;
  for (const auto& [name, value] : cookies) names += (names.empty() ? "" : ", ") + name;
  return names;
}

// Puts the client's session into the slot (whose lock the caller holds),
// saves it and makes sure the refresher runs.
void keep(TokenSlot& slot, const api::ZeltApi& api) {
  slot.session = api.session();
  save_session(slot.session);
  start_refresher();
}

}  // namespace

SignInSettings sign_in_settings() {
  std::lock_guard lock(g_settings_mutex);
  if (!g_settings) {
    g_settings = SignInSettings{std::string(settings::kServiceOrigin), std::string(settings::kSignOnHost),
                                app::kimur_data().has_value()};
  }
  return *g_settings;
}

void set_sign_in_settings(SignInSettings settings) {
  std::lock_guard lock(g_settings_mutex);
  g_settings = std::move(settings);
}

TokenSlot& TOKEN() {
  // Never destroyed: tasks may hold it while the process exits.
  static auto* slot = new TokenSlot();
  return *slot;
}

asio::awaitable<std::optional<api::Session>> load_session() {
  const auto plain = co_await load_session_plain(session_path(), sign_in_settings().cipher_wait);
  if (!plain) co_return std::nullopt;
  if (auto session = api::read_session(*plain)) co_return session.value();
  // An older client kept the bare token.
  if (text::is_utf8(*plain)) co_return api::Session{*plain, {}};
  co_return std::nullopt;
}

void save_session(const std::optional<api::Session>& session) {
  std::optional<std::string> plain;
  if (session) plain = api::session_json(*session);
  save_session_plain(session_path(), sign_in_settings().cipher_wait.source(), plain);
}

namespace {

// Steps with the session in the slot: validated and renewed. True when the
// client is signed in with it.
asio::awaitable<bool> resume_session(TokenSlot& slot, api::ZeltApi& api) {
  api.set_session(*slot.session);
  if (const auto expiry = api.token_expires_at()) {
    say("[zelt] токен действует ещё " + std::to_string(minutes_left(*expiry)) + " мин\n");
  }
  if (co_await api::validate(api)) {
    if (auto renewed = co_await api::refresh(api)) {
      slot.session = api.session();
      save_session(slot.session);
    } else {
      say("[zelt] продление при запуске: " + renewed.error() + "\n");
    }
    start_refresher();
    co_return true;
  }
  if (auto renewed = co_await api::refresh(api); !renewed) {
    say("[zelt] продление не удалось: " + renewed.error() + "\n");
    co_return false;
  }
  if (co_await api::validate(api)) {
    say("[zelt] сессия продлена без входа\n");
    keep(slot, api);
    co_return true;
  }
  say("[zelt] продление прошло, но токен не принимается — нужен вход\n");
  co_return false;
}

// The silent sign-on with the sign-on cookies. True when it signed the
// client in; an error when it reached the redirect address and the service
// refused the callback.
asio::awaitable<result<bool>> sign_on_silently(api::ZeltApi& api, const api::NavriStart& start,
                                               const SignOnCookies& cookies, const SignInSettings& settings) {
  const auto cookie_line = "[zelt] сессия Zevire не подошла (куки " + settings.sign_on_host + ": " +
                           joined_names(cookies) + "), открываем окно\n";
  if (cookies.empty()) {
    say(cookie_line);
    co_return false;
  }
  api::SilentWalk walk;
  if (auto client = api::silent_walk_client()) {
    walk = co_await api::navri_silent(start, cookies, client.value(), settings.sign_on_host);
  } else {
    walk = api::SilentWalk{api::SilentWalk::Outcome::Failed, client.error()};
  }
  if (walk.outcome == api::SilentWalk::Outcome::Failed) {
    say("[zelt] тихий вход: " + walk.text + ", открываем окно\n");
    co_return false;
  }
  if (walk.outcome == api::SilentWalk::Outcome::Missed) {
    say(cookie_line);
    co_return false;
  }
  auto finished = co_await api::navri_finish(api, start, walk.text);
  if (!finished) co_return fail(finished.error());
  say("[zelt] вошли по сессии Zevire, без окна\n");
  co_return true;
}

// The login window, up to three times while the sign-on is temporarily
// unavailable.
asio::awaitable<result<void>> sign_on_in_window(shell::App& app, api::ZeltApi& api) {
  constexpr int kWindowAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    auto start = co_await api::navri_start(api);
    if (!start) co_return fail(start.error());
    auto landing = co_await login_window(app, start.value());
    if (!landing) co_return fail(landing.error());
    auto finished = co_await api::navri_finish(api, start.value(), landing.value().url);
    if (finished) co_return ok();
    if (attempt >= kWindowAttempts || finished.error().find("temporarily_unavailable") == std::string::npos) {
      co_return fail(finished.error());
    }
    say("[zelt] " + finished.error() + ", повторяем вход\n");
  }
}

// The sign-in itself, with the slot's lock held by the caller.
asio::awaitable<result<api::ZeltApi>> sign_in(shell::App& app, std::string base, TokenSlot& slot,
                                              const SignInSettings& settings) {
  api::ZeltApi api(base);
  if (!slot.session) {
    dev_env::var("KIMUR_ZELT_RELOGIN");
    slot.session = co_await load_session();
    say(std::string("[zelt] сохранённая сессия: ") + (slot.session ? "есть" : "нет") + "\n");
  }
  if (slot.session) {
    const bool resumed = co_await resume_session(slot, api);
    if (resumed) co_return outcome::success(std::move(api));
  }

  SignOnCookies cookies;
  if (settings.embedded) {
    cookies = co_await kimur_navri_cookies();
  } else {
    cookies = co_await zelt_link::navri_cookies(app);
  }
  auto start = co_await api::navri_start(api);
  if (!start) co_return fail(start.error());
  auto silent = co_await sign_on_silently(api, start.value(), cookies, settings);
  if (!silent) co_return fail(silent.error());
  if (!silent.value()) {
    auto windowed = co_await sign_on_in_window(app, api);
    if (!windowed) co_return fail(windowed.error());
  }
  keep(slot, api);
  co_return outcome::success(std::move(api));
}

}  // namespace

result<void> check_service_origin(std::string_view origin) {
  const auto settings = sign_in_settings();
  // The user's token and cookies belong to the one service: a link to any
  // other origin is never signed in to.
  if (without_trailing_slashes(origin) != without_trailing_slashes(settings.service_origin) ||
      origin.rfind("https://", 0) != 0) {
    return fail("вход возможен только в " + settings.service_origin + ", не в " + std::string(origin));
  }
  return ok();
}

asio::awaitable<result<api::ZeltApi>> logged_in(shell::App& app, std::string base) {
  BOOST_OUTCOME_CO_TRY(check_service_origin(base));
  const auto settings = sign_in_settings();
  // Held for the whole sign-in, the login window included: concurrent
  // callers sign in one after another, the later ones with the session the
  // first one found.
  TokenSlot& slot = TOKEN();
  auto guard = co_await slot.mutex.lock();
  co_return co_await sign_in(app, std::move(base), slot, settings);
}

}  // namespace zelt
