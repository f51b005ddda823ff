// The refresher: once the user has signed in, the session in the slot is
// renewed every 600 s for the life of the process.
#include "dev_env/dev_env.hpp"
#include "runtime/runtime.hpp"
#include "zelt/api/signon.hpp"
#include "zelt/login/login.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <mutex>

namespace zelt {
namespace asio = boost::asio;

namespace {

void say(const std::string& line) { std::fputs(line.c_str(), stderr); }

asio::awaitable<void> refresher() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The wait opens the cycle, so the first renewal comes a full period after the start, and both
    // "continue" paths below wait a full period again instead of retrying at once.
    timer.expires_after(sign_in_settings().refresh_every);
    co_await timer.async_wait(asio::use_awaitable);
    std::optional<api::Session> copy;
    {
      // The block ends the guard's life right after the copy, which leaves the slot free during
      // the network exchange.
      const auto guard = co_await TOKEN().mutex.lock();
      copy = TOKEN().session;
    }
    if (!copy) continue;
    // The renewal itself runs without the lock.
    api::ZeltApi api(sign_in_settings().service_origin);
    api.set_session(*copy);
    if (auto renewed = co_await api::refresh(api); !renewed) {
      say("[zelt] продление сессии: " + renewed.error() + "\n");
      continue;
    }
    // Reached only after a successful renewal: a failed one leaves the slot as it was, and the
    // next cycle tries again. Saving under the same lock keeps a second writer from getting
    // between the slot's change and its saving.
    const auto guard = co_await TOKEN().mutex.lock();
    TOKEN().session = api.session();
    save_session(TOKEN().session);
    if (const auto expiry = api.token_expires_at()) {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      say("[zelt] сессия продлена, действует ещё " + std::to_string((*expiry - std::max<int64_t>(now, 0)) / 60) +
          " мин\n");
    } else {
      say("[zelt] сессия продлена\n");
    }
  }
}

}  // namespace

void start_refresher() {
  static std::once_flag once;
  // Later calls find the flag set and do nothing, so one loop runs per process.
  std::call_once(once, [] {
    dev_env::var("KIMUR_ZELT_REFRESH_NOW");
    runtime::spawn(refresher());
  });
}

}  // namespace zelt
