/*
 * Turns command addresses from the call page into work on the running call and its window.
 * call_command handles the paths about the window, the video layout or an answer to the page
 * itself; a path it does not name goes to call_request, which builds a typed request that apply
 * passes to the call. Work that has to wait for an answer is spawned as a coroutine, which replies
 * through a function in the page after checking that the window still exists. Missing or
 * unreadable parameters drop the command or take a default, and the page is sent no error.
 */
#include "zelt/meetings/call_commands.hpp"

#include "base/json_input.hpp"
#include "runtime/runtime.hpp"
#include "zelt/call/call.hpp"
#include "zelt/meetings/clipboard.hpp"
#include "zelt/meetings/join.hpp"
#include "zelt/meetings/mini.hpp"
#include "zelt/video/platform.hpp"
#include "zelt/video/video.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <cmath>
#include <thread>

namespace zelt::meetings {
namespace asio = boost::asio;
using nlohmann::json;

namespace params {

bool switch_on(const std::optional<std::string>& value) { return value && *value == "1"; }

std::optional<double> number(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::string_view text = *value;
  // from_chars takes a leading "-" but no "+".
  if (text.front() == '+') {
    text.remove_prefix(1);
    // Without the sign test "+-5" would lose its plus and be read as -5. The test for empty, met
    // by a lone "+", comes first because front() needs a character.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  // Only the plain decimal forms and the words inf, infinity and nan; the
  // "nan(…)" form of from_chars is not one of them.
  if (text.find('(') != std::string_view::npos) return std::nullopt;
  double parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // The whole text has to be used up: "12px" parses as 12 but stops at the "p" and is refused.
  // "1e999" fails with an out-of-range error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // A page number that is not finite tells nothing: it counts as missing.
  if (!std::isfinite(parsed)) return std::nullopt;
  return parsed;
}

std::vector<std::string> list(const std::optional<std::string>& value) {
  std::vector<std::string> out;
  if (!value) return out;
  size_t start = 0;
  // The bound includes size() because a trailing comma leaves start exactly there. For "a,,b," the
  // pieces start at 0, 2, 3 and 5; those at 2 and 5 are empty, so the result is "a" and "b".
  while (start <= value->size()) {
    const size_t comma = value->find(',', start);
    const size_t stop = comma == std::string::npos ? value->size() : comma;
    if (stop > start) out.push_back(value->substr(start, stop - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace params

std::optional<call::Moderation> moderation_of(std::string_view action, std::string id) {
  namespace m = call::moderation;
  if (action == "mute") return m::Mute{std::move(id)};
  if (action == "mute-all") return m::MuteAll{};
  if (action == "kick") return m::Kick{std::move(id)};
  if (action == "stop") return m::StopMeeting{};
  if (action == "lobby-accept") return m::LobbyAccept{std::move(id)};
  if (action == "lobby-reject") return m::LobbyReject{std::move(id)};
  if (action == "lobby-accept-all") return m::LobbyAcceptAll{};
  if (action == "lobby-on") return m::LobbyEnable{true};
  if (action == "lobby-off") return m::LobbyEnable{false};
  return std::nullopt;
}

// A branch whose required parameter is missing falls through to the final nullopt. The switches
// have no such case: a missing "on" or "up" reads as off and still makes a request.
std::optional<call::Command> call_request(const app::CommandUrl& url) {
  namespace c = call::command;
  const auto& path = url.path;
  if (path == "/react") {
    if (auto reaction = url.param("reaction")) return c::React{std::move(*reaction)};
  } else if (path == "/screen") {
    return c::ShareScreen{url.param("id")};
  } else if (path == "/device") {
    auto kind = url.param("kind");
    auto id = url.param("id");
    if (kind && id) return c::SelectDevice{std::move(*kind), std::move(*id)};
  } else if (path == "/camera") {
    return c::Camera{params::switch_on(url.param("on"))};
  } else if (path == "/pinned") {
    // Missing or empty "ids" still makes a request, with an empty list.
    return c::SetPinned{params::list(url.param("ids"))};
  } else if (path == "/volume") {
    if (const auto v = params::number(url.param("v"))) {
      auto id = url.param("id");
      // An empty "id=" counts the same as no id at all, so the call sees one form for both.
      if (id && id->empty()) id.reset();
      return c::SetVolume{std::move(id), *v};
    }
  } else if (path == "/mic") {
    return c::Mic{params::switch_on(url.param("on"))};
  } else if (path == "/chat") {
    if (auto text = url.param("text")) return c::SendChat{std::move(*text)};
  } else if (path == "/hand") {
    return c::RaiseHand{params::switch_on(url.param("up"))};
  } else if (path == "/moderate") {
    if (const auto action = url.param("action")) {
      // A missing id is passed as an empty string, since actions such as "stop" and "mute-all"
      // take none.
      if (auto moderation = moderation_of(*action, url.param("id").value_or(""))) {
        return c::Moderate{std::move(*moderation)};
      }
    }
  }
  return std::nullopt;
}

namespace {

// Text that is not valid UTF-8 gets replacement characters; the default error handler would throw
// here instead.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Hands a request to the call through its operations (the two without one,
// Mic and Devices, go straight onto the command channel).
void apply(call::Call& call, call::Command command) {
  namespace c = call::command;
  std::visit(
      [&call](auto&& request) {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, c::Camera>) {
          call.set_camera(request.on);
        } else if constexpr (std::is_same_v<T, c::ShareScreen>) {
          call.share_screen(std::move(request.wish));
        } else if constexpr (std::is_same_v<T, c::SelectDevice>) {
          call.select_device(std::move(request.kind), std::move(request.id));
        } else if constexpr (std::is_same_v<T, c::SendChat>) {
          call.send_chat(std::move(request.text));
        } else if constexpr (std::is_same_v<T, c::RaiseHand>) {
          call.raise_hand(request.up);
        } else if constexpr (std::is_same_v<T, c::React>) {
          call.react(std::move(request.name));
        } else if constexpr (std::is_same_v<T, c::Moderate>) {
          call.moderate(std::move(request.action));
        } else if constexpr (std::is_same_v<T, c::SetVolume>) {
          call.set_volume(std::move(request.identity), request.value);
        } else if constexpr (std::is_same_v<T, c::SetPinned>) {
          call.set_pinned(std::move(request.keys));
        } else {
          call.post(std::move(request));
        }
      },
      std::move(command));
}

// Destroys the call window from a thread of its own: a destruction, not a
// close request that the window could refuse.
void destroy_call_window(shell::App& app) {
  // The thread is detached and holds only a reference, so app has to outlive it. The window may
  // already be gone by the time it runs, hence the test inside.
  std::thread([&app] {
    if (app.has_window(kCallLabel)) app.destroy_window(kCallLabel);
  }).detach();
}

asio::awaitable<void> answer_devices(shell::App& app, std::shared_ptr<call::Call> call) {
  using namespace asio::experimental::awaitable_operators;
  // The reply channel is shared with the command, so an answer that comes after the time limit
  // still finds it alive.
  auto reply = std::make_shared<runtime::Oneshot<json>>();
  call->post(call::command::Devices{reply});
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(3));
  // Whichever finishes first cancels the other. as_tuple makes the timer return its error code
  // instead of throwing it.
  auto answer = co_await (reply->receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  json lists = nullptr;
  // Index 0 is the reply, 1 the timer. After a timeout or an empty reply lists stays null, and the
  // page is still called, so it learns that the wait is over.
  if (answer.index() == 0) {
    if (auto& value = std::get<0>(answer)) lists = std::move(*value);
  }
  // Tested only after the wait, during which the user may have closed the window. The script's own
  // "&&" covers a page that has not defined its callback yet.
  if (app.has_window(kCallLabel)) {
    app.eval(kCallLabel, "window.kimurZeltDevices && window.kimurZeltDevices(" + compact(lists) + ")");
  }
}

asio::awaitable<void> answer_screen_sources(shell::App& app) {
  const std::string text = co_await video::platform::screen_sources();
  // The list comes from the native layer: only what the JSON writer wrote
  // again reaches the page's script.
  auto sources = zelt::json_input::parse(text);
  if (sources.is_discarded()) sources = json::array();
  if (app.has_window(kCallLabel)) {
    app.eval(kCallLabel, "window.kimurZeltScreenSources && window.kimurZeltScreenSources(" + compact(sources) + ")");
  }
}

// The page says "copied" only when the clipboard was read back holding the
// link; otherwise it shows the link for the user to copy by hand.
asio::awaitable<void> copy_share_link(shell::App& app, std::string link) {
  const bool copied = co_await copy_to_clipboard(app, link);
  if (app.has_window(kCallLabel)) {
    // Going through json makes the link a quoted, escaped string literal in the script.
    app.eval(kCallLabel, "window.kimurZeltShared && window.kimurZeltShared(" + compact(json(link)) + ", " +
                             (copied ? "true" : "false") + ")");
  }
}

}  // namespace

void call_command(shell::App& app, const app::CommandUrl& url) {
  const auto& path = url.path;
  if (path == "/ready") {
    // States pushed before the page had defined its callback were dropped by the script's guard,
    // so the last one is sent again.
    push_again(app);
  } else if (path == "/leave") {
    // take_call also raises the join generation, so a join that is still signing in gives up
    // instead of placing its call after the user has left.
    if (auto call = take_call()) call->leave();
    destroy_call_window(app);
  } else if (path == "/close") {
    // The call is not touched here: the window's Destroyed event takes it out of the slot and
    // leaves it.
    destroy_call_window(app);
  } else if (path == "/layout") {
    const auto tiles_text = url.param("tiles");
    if (!tiles_text) return;
    auto tiles = zelt::json_input::parse(*tiles_text);
    if (tiles.is_discarded()) return;
    video::layout(tiles, params::number(url.param("vh")).value_or(0));
  } else if (path == "/mini") {
    const bool on = params::switch_on(url.param("on"));
    run_mini([&app, on] { set_mini(app, on); });
  } else if (path == "/auto-mini") {
    // Unlike the other switches this one is on unless the value is exactly "0", so a missing "on"
    // turns it on.
    set_auto_mini(url.param("on") != std::optional<std::string>("0"));
  } else if (path == "/mini-size") {
    const auto w = params::number(url.param("w"));
    const auto h = params::number(url.param("h"));
    if (!w || !h) return;
    run_mini([&app, w = *w, h = *h] { resize_mini(app, w, h); });
  } else if (path == "/screen-sources") {
    runtime::spawn(answer_screen_sources(app));
  } else if (path == "/share-link") {
    if (auto link = share_link()) runtime::spawn(copy_share_link(app, std::move(*link)));
  } else if (path == "/devices") {
    // The coroutine gets its own shared pointer, because it may wait for seconds and must not hold
    // the slot's lock meanwhile.
    if (auto call = current_call()) runtime::spawn(answer_devices(app, std::move(call)));
  } else if (auto request = call_request(url)) {
    // with_call runs this under the call slot's lock, which is not recursive: nothing reached from
    // apply may call current_call, take_call or with_call, or it would deadlock. With no call in
    // the slot the request is dropped.
    with_call([&](call::Call& call) { apply(call, std::move(*request)); });
  }
}

}  // namespace zelt::meetings
