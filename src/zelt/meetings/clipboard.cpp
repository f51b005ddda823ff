#include "zelt/meetings/clipboard.hpp"

#include "runtime/channels.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace zelt::meetings {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::optional<std::string>> clipboard_text(shell::App& app) {
  auto slot = std::make_shared<runtime::Oneshot<std::optional<std::string>>>();
  app.read_clipboard([slot](std::optional<std::string> text) { slot->send(std::move(text)); });
  asio::steady_timer timer(co_await asio::this_coro::executor, kClipboardWait);
  auto got = co_await (slot->receive() || timer.async_wait(asio::use_awaitable));
  if (got.index() != 0) co_return std::nullopt;
  auto text = std::get<0>(std::move(got));
  co_return text ? std::move(*text) : std::nullopt;
}

asio::awaitable<bool> copy_to_clipboard(shell::App& app, std::string text) {
  // The shell runs the write and the read on its main thread in the order
  // asked, so the read sees the write.
  app.write_clipboard(text);
  const auto held = co_await clipboard_text(app);
  co_return held == text;
}

}  // namespace zelt::meetings
