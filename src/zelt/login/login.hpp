// The login lifecycle: the one way to get a client of the conferencing
// service that carries the user's identity. It tries, in order and under one
// lock, the session in memory or in the session file (validated and
// renewed), a renewal of a rejected session, a silent sign-on with the
// portal's sign-on cookies, and the login window.
#pragma once

#include "base/result.hpp"
#include "runtime/channels.hpp"
#include "shell/shell.hpp"
#include "zelt/api/api.hpp"
#include "zelt/api/navri.hpp"
#include "zelt/session/session_file.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace zelt {

// What the sign-in is for. Built in for the product; tests point it at their
// doubles.
struct SignInSettings {
  // The only service origin the client signs in to: its token and cookies
  // go nowhere else.
  std::string service_origin;
  // The host of the single sign-on, the only one that gets the sign-on cookies.
  std::string sign_on_host;
  // Embedded in the portal: the sign-on cookies come from the portal.
  bool embedded = false;
  // Where the session file's cipher comes from (the key store that start-up
  // registered), and how long its reader waits for it.
  CipherWait cipher_wait;
  // The refresher's pause between renewals.
  std::chrono::milliseconds refresh_every = std::chrono::seconds(600);
};
SignInSettings sign_in_settings();
void set_sign_in_settings(SignInSettings settings);

// The process-wide session slot: empty at start, filled by the first
// sign-in, replaced by every renewal, never emptied. Its lock is held across
// the whole of a sign-in, login window included.
struct TokenSlot {
  runtime::AsyncMutex mutex;
  std::optional<api::Session> session;  // guarded by mutex
};
TokenSlot& TOKEN();

// Whether the client signs in to this origin, and so joins its meetings:
// only the service's own, over https; any other gives the reason.
result<void> check_service_origin(std::string_view origin);

// A signed-in client for the service origin, or the error text.
boost::asio::awaitable<result<api::ZeltApi>> logged_in(shell::App& app, std::string base);

// The session saved in the session file (after waiting for the key store).
boost::asio::awaitable<std::optional<api::Session>> load_session();

// Saves the session in the session file when the key store is ready.
void save_session(const std::optional<api::Session>& session);

// Starts the refresher on the first call; later calls do nothing.
void start_refresher();

// The address the sign-on redirected the login window to.
struct Landing {
  std::string url;
};
// Opens the login window at the start's authorisation address and waits
// until the sign-on sends it to the redirect address, or the window closes.
boost::asio::awaitable<result<Landing>> login_window(shell::App& app, const api::NavriStart& start);

inline constexpr const char* kLoginLabel = "zelt-login";

}  // namespace zelt

namespace zelt_link {

// The sign-on cookies of the web view of the window labelled "main"; no
// window of this client carries that label, so the list is empty.
boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> navri_cookies(zelt::shell::App& app);

}  // namespace zelt_link
