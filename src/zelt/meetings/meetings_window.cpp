/*
 * Turns the meetings page's commands into joins, raised windows and reloads, and answers the page
 * through named callbacks. A reload goes through ready, which first offers a link from the
 * clipboard and then runs load and load_calendar together. fetch signs in, gathers the lists and
 * refills the room registry; command and join_room later read passwords and titles from that
 * registry. A join before the first successful fetch may therefore go out without a password and
 * with an empty title. Both the clipboard offer and a typed link pass the same test,
 * joinable_link.
 */
#include "zelt/meetings/meetings_window.hpp"

#include "base/text.hpp"
#include "zelt/meetings/calendar_source.hpp"
#include "error_log/error_log.hpp"
#include "runtime/runtime.hpp"
#include "zelt/api/rooms.hpp"
#include "zelt/api/signon.hpp"
#include "zelt/app/callbacks.hpp"
#include "zelt/login/login.hpp"
#include "zelt/meetings/clipboard.hpp"
#include "zelt/meetings/join.hpp"
#include "zelt/meetings/rooms.hpp"
#include "zelt/recordings/recordings_window.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

namespace zelt::meetings {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

void callback(shell::App& app, std::string_view name, json argument) {
  app::page_callback(app, kWindowLabel, name, {std::move(argument)});
}

// Strips every trailing slash, so two spellings of one origin compare equal in join_room.
std::string origin_without_slash(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

// The conferencing service's own origin: the only one whose links are
// completed with stored passwords.
std::string service_origin() { return origin_without_slash(sign_in_settings().service_origin); }

// One request's outcome, default-constructible so that requests can run side by side.
struct Answer {
  std::optional<json> value;
  std::string error;
};
// A failed request becomes an ordinary Answer with an empty value instead of an exception, so
// under && it does not cancel the requests running beside it.
asio::awaitable<Answer> answer_of(asio::awaitable<result<json>> request) {
  auto got = co_await std::move(request);
  if (!got) co_return Answer{std::nullopt, got.error()};
  co_return Answer{std::move(got).value(), {}};
}

// A value that is no object, a missing key and a member of another type all give an empty array,
// so callers can loop over the result unchecked.
json list_member(const json& value, const char* key) {
  if (!value.is_object()) return json::array();
  const auto it = value.find(key);
  return it != value.end() && it->is_array() ? *it : json::array();
}

size_t count_of(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_array() ? it->size() : 0;
}

}  // namespace

void open(shell::App& app) {
  if (app.has_window(kWindowLabel)) {
    bring_to_front(app, kWindowLabel);
    return;
  }
  shell::WindowOptions options;
  options.label = kWindowLabel;
  options.page = "zelt.html";
  options.title = "Встречи Zelt";
  options.size = {680, 780};
  options.min_size = shell::Size{440, 420};
  options.bridge = true;
  auto opened = app.open_window(options);
  if (!opened) {
    error_log::report("zelt", "окно встреч: " + opened.error());
    return;
  }
  bring_to_front(app, kWindowLabel);
}

WindowActions window_actions() {
  WindowActions actions;
  actions.join = [](shell::App& app, api::RoomLink link, std::string title) {
    join(app, std::move(link), std::move(title));
  };
  actions.show_call = [](shell::App& app) { return show_call(app); };
  // The command runs on a thread of its own; windows are made on the main thread.
  actions.open_recordings = [](shell::App& app) { app.post([&app] { recordings::open(app); }); };
  return actions;
}

void command(shell::App& app, const app::CommandUrl& url) { command(app, url, window_actions()); }

void command(shell::App& app, const app::CommandUrl& url, const WindowActions& actions) {
  const std::string& path = url.path;
  if (path == "/join") {
    const auto room_id = url.param("roomId");
    if (!room_id) return;
    const auto stored = find_room(*room_id);
    // A room the registry does not hold is still joined, just without a password.
    api::RoomLink link{service_origin(), *room_id, stored ? stored->password : std::nullopt, std::nullopt};
    // A title given in the command wins over the stored one; with neither, the title is empty.
    std::string title = url.param("title").value_or(stored ? stored->title : std::string());
    actions.join(app, std::move(link), std::move(title));
  } else if (path == "/ready" || path == "/refresh") {
    runtime::spawn(ready(app));
  } else if (path == "/join-link") {
    const auto text = url.param("url");
    if (!text) return;
    // A link the client would not join (one that does not parse, or one of
    // another site) is refused here, and the meetings window stays.
    auto link = joinable_link(*text);
    if (link) {
      join_room(app, std::move(link).value(), actions);
    } else {
      asio::post(runtime::io(), [&app, error = link.error()] { callback(app, "kimurZeltLinkError", error); });
    }
  } else if (path == "/show-call") {
    // The action is copied into the thread, because actions may be a temporary of the two-argument
    // overload, gone once command returns. app is held by reference and has to outlive the
    // detached thread.
    std::thread([&app, show = actions.show_call] {
      if (show) show(app);
    }).detach();
  } else if (path == "/recordings") {
    std::thread([&app, open_recordings = actions.open_recordings] {
      if (open_recordings) open_recordings(app);
    }).detach();
  }
}

void join_room(shell::App& app, api::RoomLink link) { join_room(app, std::move(link), window_actions()); }

void join_room(shell::App& app, api::RoomLink link, const WindowActions& actions) {
  std::string title;
  // A link to another origin is never completed from the registry: the
  // passwords stored there belong to the service's own rooms.
  if (origin_without_slash(link.origin) == service_origin()) {
    if (const auto stored = find_room(link.room)) {
      // A password carried by the link itself wins over the stored one.
      if (!link.password) link.password = stored->password;
      title = stored->title;
    }
  }
  std::fprintf(stderr, "[zelt] вход по ссылке: комната %s\n", link.room.c_str());
  actions.join(app, std::move(link), std::move(title));
}

result<api::RoomLink> joinable_link(std::string_view text) {
  // Either step returns its error at once, so the origin is checked only for a link that parsed.
  BOOST_OUTCOME_TRY(auto link, api::RoomLink::parse(text));
  BOOST_OUTCOME_TRY(check_service_origin(link.origin));
  return link;
}

std::optional<std::string> clipboard_offer(const std::optional<std::string>& text) {
  if (!text || !text::is_utf8(*text)) return std::nullopt;
  const std::string_view trimmed = text::trim(*text);
  // The limit counts bytes after trimming: 2,047 pass, 2,048 are refused, and blanks around the
  // link do not count.
  if (trimmed.size() >= kClipboardLimit) return std::nullopt;
  if (!joinable_link(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

asio::awaitable<std::optional<std::string>> clipboard_link(shell::App& app) {
  co_return clipboard_offer(co_await clipboard_text(app));
}

asio::awaitable<result<json>> fetch(shell::App& app) {
  auto signed_in = co_await logged_in(app, service_origin());
  // Without a sign-in no list is requested and the registry keeps its rooms.
  if (!signed_in) co_return fail(signed_in.error());
  const api::ZeltApi service = std::move(signed_in).value();

  // The three requests run side by side and all finish before the line below. service stays in
  // this coroutine's frame meanwhile.
  auto [info, owned, history] = co_await (answer_of(api::user_info(service)) &&
                                          answer_of(api::owned_rooms(service, 0, 50)) &&
                                          answer_of(api::meeting_history(service, 0, 50)));
  // Either list failing fails the whole fetch; when both fail, the error of the owned rooms is the
  // one reported. A failed user_info costs only the name, which then stays null.
  if (!owned.value) co_return fail(owned.error);
  if (!history.value) co_return fail(history.error);

  json user = nullptr;
  if (info.value && info.value->is_object()) {
    const auto name = info.value->find("name");
    if (name != info.value->end() && name->is_string()) user = *name;
  }
  const json rooms = list_member(*owned.value, "rooms");
  const json past = list_member(*history.value, "meetings");
  // Reached only with both lists in hand, so a failed reload leaves the earlier registry in place.
  replace_rooms(build_rooms(past, rooms));

  json list = {{"history", json::array()}, {"rooms", json::array()}, {"user", user}};
  for (const auto& element : past) list["history"].push_back(meeting(element));
  for (const auto& element : rooms) list["rooms"].push_back(room(element));
  co_return outcome::success(std::move(list));
}

asio::awaitable<void> load(shell::App& app) {
  auto fetched = co_await fetch(app);
  json list;
  std::string failure;
  if (fetched) {
    list = std::move(fetched).value();
  } else {
    error_log::report("zelt", "список встреч: " + fetched.error());
    // The error object has neither list, so count_of gives 0 for both in the log line below.
    list = json{{"error", "Не удалось получить встречи: " + fetched.error()}};
    failure = ", ошибка: " + list["error"].get<std::string>();
  }
  std::fprintf(stderr, "[zelt] встречи: %zu недавних, %zu комнат%s\n", count_of(list, "history"),
               count_of(list, "rooms"), failure.c_str());
  // The page is called after a failure too, with the error in place of the lists. list is moved
  // away here, so the counts are read before.
  callback(app, "kimurZelt", std::move(list));
}

asio::awaitable<void> load_calendar(shell::App& app) {
  const double now =
      std::max(0.0, std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The span is in seconds: from two hours before now to twelve hours after, so a meeting already
  // under way can still be listed. At now = 100,000 it runs from 92,800 to 143,200.
  const auto answer = co_await calendar(now - 7'200, now + 43'200);
  calendar_feed(app, answer);
}

void calendar_feed(shell::App& app, const json& answer) {
  json items = json::array();
  size_t linked = 0;
  for (const auto& element : list_member(answer, "meetings")) {
    items.push_back(calendar_item(element));
    // Counts the items whose zelt member is text, for the log line only.
    if (items.back()["zelt"].is_string()) ++linked;
  }
  // The registry side gets the raw answer, not the converted items, and gets it before the page
  // hears of the meetings.
  remember_calendar(answer);
  json error = nullptr;
  // The page receives the error whatever its type, or null when there is none; only a text error
  // reaches the log line.
  if (answer.is_object() && answer.contains("error")) error = answer["error"];
  const std::string failure = error.is_string() ? ", ошибка: " + error.get<std::string>() : std::string();
  std::fprintf(stderr, "[zelt] календарь: %zu встреч, со ссылкой Zelt %zu%s\n", items.size(), linked,
               failure.c_str());
  callback(app, "kimurZeltCalendar", json{{"error", error}, {"meetings", std::move(items)}});
}

asio::awaitable<void> ready(shell::App& app) {
  if (auto link = co_await clipboard_link(app)) callback(app, "kimurZeltLink", *link);
  // Waits for both halves. load turns a failed fetch into a page callback, so the calendar is
  // still fed when the lists cannot be had.
  co_await (load(app) && load_calendar(app));
}

}  // namespace zelt::meetings
