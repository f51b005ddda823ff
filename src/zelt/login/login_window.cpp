// The login window "zelt-login": the sign-on's own pages in a web view
// without the page bridge, watched for the navigation to the redirect
// address, which carries the sign-on's answer.
#include "cookies/cookies.hpp"
#include "zelt/api/signon.hpp"
#include "zelt/login/login.hpp"

#include <memory>
#include <mutex>

namespace zelt {
namespace asio = boost::asio;

namespace {

// The window's one result: the address the sign-on redirected to, or an error.
struct WindowResult {
  bool landed = false;
  std::string text;
};
using ResultSender = std::shared_ptr<runtime::Oneshot<WindowResult>>;

// Shared by the window's navigation handler and its event handler: whichever
// takes the sender first delivers the window's result.
struct ResultSlot {
  std::mutex mutex;
  ResultSender sender;  // guarded by mutex
};

void deliver(ResultSlot& slot, WindowResult result) {
  ResultSender sender;
  {
    std::lock_guard lock(slot.mutex);
    sender = std::move(slot.sender);
  }
  if (sender) sender->send(std::move(result));
}

constexpr const char* kClosed = "окно входа закрыто";

}  // namespace

asio::awaitable<result<Landing>> login_window(shell::App& app, const api::NavriStart& start) {
  auto channel = std::make_shared<runtime::Oneshot<WindowResult>>();
  auto slot = std::make_shared<ResultSlot>();
  slot->sender = channel;

  shell::WindowOptions options;
  options.label = kLoginLabel;
  options.page = "index.html";
  options.title = "Вход в Zelt";
  options.size = {520, 720};
  // The window shows the sign-on's own pages: no page bridge in it.
  options.bridge = false;
  options.user_agent = api::kBrowserUserAgent;
  options.on_navigation = [&app, slot, redirect = start.redirect_uri](const std::string& target) {
    if (!api::is_redirect_target(target, redirect)) return true;
    // Destroyed later on the main thread, never from inside the web view's
    // own navigation callback; queued before the result goes out, so that
    // it can only ever reach this window and never the next attempt's.
    app.post([&app] {
      if (app.has_window(kLoginLabel)) app.destroy_window(kLoginLabel);
    });
    deliver(*slot, WindowResult{true, target});
    return false;
  };
  options.on_event = [slot](shell::WindowEvent event) {
    if (event == shell::WindowEvent::Destroyed) deliver(*slot, WindowResult{false, kClosed});
  };

  app.post([&app, options, slot, auth_url = start.auth_url] {
    // An older login window gives way; its own handler reports it closed to
    // whatever still waits on it.
    if (app.has_window(kLoginLabel)) app.destroy_window(kLoginLabel);
    auto opened = app.open_window(options);
    if (!opened) {
      deliver(*slot, WindowResult{false, "окно входа: " + opened.error()});
      return;
    }
    app.navigate(kLoginLabel, auth_url);
  });

  auto received = co_await channel->receive();
  if (!received) co_return fail(kClosed);
  if (!received->landed) co_return fail(received->text);
  co_return Landing{received->text};
}

}  // namespace zelt

namespace zelt_link {

boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> navri_cookies(zelt::shell::App& app) {
  using Cookies = std::vector<std::pair<std::string, std::string>>;
  if (!app.has_window("main")) co_return Cookies{};
  // Only the sign-on's own cookies go to the silent walk: the web view's
  // store holds every site's.
  const std::string host = zelt::sign_in_settings().sign_on_host;
  auto reply = std::make_shared<zelt::runtime::Oneshot<Cookies>>();
  app.post([&app, reply, host] {
    cookies::read_all(app, "main", [reply, host](std::vector<zelt::shell::Cookie> all) {
      reply->send(cookies::for_host(all, host));
    });
  });
  auto answer = co_await reply->receive();
  co_return answer.value_or(Cookies{});
}

}  // namespace zelt_link
