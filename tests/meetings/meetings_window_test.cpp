// The meetings window against the service double: the list load with its
// three requests, the room registry it fills, the calendar feed, the
// clipboard offer and the joins by room, by pasted link and by clipboard
// link. Joins are recorded instead of started.
#include "zelt/meetings/meetings_window.hpp"

#include "base/settings.hpp"
#include "support/error_log_capture.hpp"
#include "support/fake_app.hpp"
#include "support/sign_in_world.hpp"
#include "zelt/api/api.hpp"
#include "zelt/api/web_url.hpp"
#include "zelt/app/callbacks.hpp"
#include "zelt/login/login.hpp"
#include "zelt/meetings/rooms.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <thread>

namespace zelt::meetings {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeApp;
using testing::SignInWorld;
using testing::SignOnDouble;

struct Join {
  api::RoomLink link;
  std::string title;
};

// Records the joins and the other actions the window's commands start.
struct Recorder {
  // Guards the lists and counters, because show_call and open_recordings are run on threads other
  // than the test's.
  std::mutex mutex;
  std::vector<Join> joins;
  int show_calls = 0;
  int recordings = 0;

  // The callbacks capture this, so the recorder has to outlive the returned actions and any thread
  // still running one of them.
  WindowActions actions() {
    WindowActions a;
    a.join = [this](shell::App&, api::RoomLink link, std::string title) {
      std::lock_guard lock(mutex);
      joins.push_back({std::move(link), std::move(title)});
    };
    a.show_call = [this](shell::App&) {
      std::lock_guard lock(mutex);
      ++show_calls;
      return false;
    };
    a.open_recordings = [this](shell::App&) {
      std::lock_guard lock(mutex);
      ++recordings;
    };
    return a;
  }
  // Returns a copy made under the lock, so the caller can go through the joins without holding it.
  std::vector<Join> taken() {
    std::lock_guard lock(mutex);
    return joins;
  }
};

// An ASSERT cannot be used in a function that returns a value, so a bad URL is reported by EXPECT
// and an empty command is returned for the test to go on with.
app::CommandUrl url(const std::string& text) {
  auto parsed = app::parse_command_url(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(app::CommandUrl{});
}

std::string token_with_exp(int64_t exp) {
  return "h." + api::base64_lite::encode(R"({"exp":)" + std::to_string(exp) + "}") + ".s";
}

// Uses the system clock because a token's exp counts seconds since the epoch. The deadlines below
// use the steady clock, which clock changes do not move.
int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The two rooms differ in shape: "own-1" has its title at the top level, while "shared" has one
// only inside roomSettings and carries no password.
const json kRooms = json::parse(R"({"rooms": [
  {"room": "own-1", "roomTitle": "Моя комната", "password": "own-pass", "roomType": "PERMANENT",
   "roomState": {"roomSettings": {"guestEnabled": true, "lobbyEnabled": false,
                                  "serverVideoRecordAutoStartEnabled": false}}},
  {"room": "shared", "roomState": {"roomSettings": {"title": "Из настроек"}}}
]})");
// "shared" is an own room as well. Its registry entry comes wholly from the own rooms, with no
// password and an empty title, and is not filled up with "hist-pass" or "Планёрка" from here.
// "past" is in the history alone and so keeps its password and title.
const json kHistory = json::parse(R"({"meetings": [
  {"meetingId": "m1", "roomId": "shared", "meetingTitle": "Планёрка", "userRoomPassword": "hist-pass",
   "role": "PARTICIPANT", "meetingStartedAt": 1700000000000},
  {"meetingId": "m2", "roomId": "past", "meetingTitle": "Ретро", "userRoomPassword": "past-pass"}
]})");

class MeetingsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry outlives the fixture, so each test starts by emptying it. The window is added
    // by hand because these tests call command() without open().
    replace_rooms({});
    m_app.add_window(kWindowLabel);
  }

  // A signed-in user whose service answers the three list requests.
  void serve(const json& info_response, const json& rooms_response, const json& history_response) {
    const auto saved = token_with_exp(now_s() + 3600);
    // The room answers are passed as a ready list, while the other two are wrapped into lists of
    // one. The token check also requests "/room/owned" and takes the first answer, so a test that
    // wants the list request itself to fail has to give a second one.
    m_world.service().script({{"accept", {saved}}},
                             json::array({{{"method", "GET"}, {"path", "/user/info"}, {"responses", {info_response}}},
                                          {{"method", "GET"}, {"path", "/room/owned"}, {"responses", rooms_response}},
                                          {{"method", "GET"}, {"path", "/meeting-history"},
                                           {"responses", {history_response}}}}));
    m_world.save_plaintext(api::session_json({saved, {}}));
  }

  // The scripts evaluated in the window that call the page function.
  std::vector<std::string> calls_of(const std::string& name) {
    std::vector<std::string> out;
    std::lock_guard lock(m_eval_mutex);
    for (const auto& e : m_app.evals) {
      // A test for a prefix. The " &&" after the name matters: without it, "kimurZelt" would also
      // match the calls of "kimurZeltLink" and "kimurZeltCalendar".
      if (e.label == kWindowLabel && e.script.rfind("window." + name + " &&", 0) == 0) out.push_back(e.script);
    }
    return out;
  }
  // The argument of the latest call of the page function, once it came.
  std::optional<json> wait_argument(const std::string& name, std::chrono::milliseconds limit = 30s) {
    // Polls until a call of the function is recorded, and gives nothing once the limit has passed.
    // A call left from earlier satisfies it at once, so tests that run several commands clear the
    // recorded scripts in between.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Work posted to the main loop has no loop to run it here, so the waiting test runs it.
      m_app.run_posted();
      const auto calls = calls_of(name);
      if (!calls.empty()) {
        const std::string& script = calls.back();
        // The script has the form "window.f && window.f(ARG)". The head is cut off the front and
        // the closing bracket off the end: for kimurZelt the head is 37 characters, so a script of
        // 42 ending in "(null)" gives substr(37, 4), which is "null".
        const std::string head = "window." + name + " && window." + name + "(";
        return json::parse(script.substr(head.size(), script.size() - head.size() - 1));
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  SignInWorld m_world;
  FakeApp m_app;
  std::mutex m_eval_mutex;
  Recorder m_recorder;
};

TEST_F(MeetingsWindow, ReadyOffersTheClipboardLinkAndLoadsListsAndCalendar) {
  serve({{"json", {{"name", "Аня Петрова"}}}}, json::array({{{"json", kRooms}}}), {{"json", kHistory}});
  // The room is in neither list, so the password and the empty title of the later join cannot come
  // from the registry.
  const std::string link = m_world.origin() + "/from-clipboard?password=p1";
  m_app.clipboard = "  \n" + link + " \t\n";
  testing::ErrorLogCapture log;
  command(m_app, url("kimur-cmd://zelt/ready"), m_recorder.actions());

  // The waits may be made in this order whatever arrives first, since each looks for its own
  // function among all the recorded scripts.
  const auto offered = wait_argument("kimurZeltLink");
  ASSERT_TRUE(offered);
  EXPECT_EQ(*offered, link);

  const auto list = wait_argument("kimurZelt");
  ASSERT_TRUE(list);
  // Built with the same conversions as the code under test. The two checks after it pin converted
  // values literally, so a mistake in room() or meeting() cannot hide on both sides.
  const json expected = {
      {"user", "Аня Петрова"},
      {"rooms", json::array({room(kRooms["rooms"][0]), room(kRooms["rooms"][1])})},
      {"history", json::array({meeting(kHistory["meetings"][0]), meeting(kHistory["meetings"][1])})}};
  EXPECT_EQ(*list, expected);
  EXPECT_EQ((*list)["rooms"][1]["title"], "Из настроек");
  EXPECT_EQ((*list)["history"][0]["role"], "participant");
  // The script is the one the page expects, members in key order.
  EXPECT_EQ(calls_of("kimurZelt").back(), "window.kimurZelt && window.kimurZelt(" + expected.dump() + ")");

  // The registry: own rooms over the history.
  EXPECT_EQ(rooms_snapshot(), (RoomMap{{"own-1", {"own-pass", "Моя комната"}},
                                       {"shared", {std::nullopt, ""}},
                                       {"past", {"past-pass", "Ретро"}}}));

  // The requests: one page of 50 each, signed in.
  auto& service = m_world.service();
  const auto history = service.service_requests("/meeting-history");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["query"], "offset=0&limit=50");
  // The last request is taken because the token check has already asked for "/room/owned" before
  // the list did.
  EXPECT_EQ(service.service_requests("/room/owned").back()["query"], "offset=0&limit=50");
  const auto info = service.service_requests("/user/info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(SignOnDouble::header(info[0], "Authorization").rfind("Bearer ", 0), 0u);
  EXPECT_EQ(SignOnDouble::header(history[0], "X-Zelt-AuthType"), "navri");

  // The calendar feed answered too (the world's Exchange refuses: an error).
  const auto calendar = wait_argument("kimurZeltCalendar");
  ASSERT_TRUE(calendar);
  EXPECT_TRUE((*calendar)["error"].is_string());
  EXPECT_EQ((*calendar)["meetings"], json::array());

  // The offered link, sent back by the page, joins with its own password.
  command(m_app, url("kimur-cmd://zelt/join-link?url=" + api::form_encode(offered->get<std::string>())), m_recorder.actions());
  // Read without waiting: the join action is called before command() returns, unlike the list and
  // calendar, which arrive later.
  const auto joins = m_recorder.taken();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].link.room, "from-clipboard");
  EXPECT_EQ(joins[0].link.origin, m_world.origin());
  EXPECT_EQ(joins[0].link.password, "p1");
  EXPECT_EQ(joins[0].title, "");
}

TEST_F(MeetingsWindow, FailedRequestsShowTheirErrorAndKeepTheRegistry) {
  struct Case {
    const char* name;
    json info;
    // With a single answer in the list, the double serves it to the token check and to the list
    // request alike.
    json rooms;  // responses in turn: the first one also answers the token check
    json history;
    bool fails;
  };
  const json ok_rooms = json::array({{{"json", kRooms}}});
  const json broken = {{"status", 500}, {"body", "упало"}};
  // In "own rooms fail" the good first answer lets the token check pass, and the second makes the
  // list request fail. The last two cases show that a missing user name is no failure: the lists
  // are still shown, with a null user.
  const std::vector<Case> cases = {
      {"history fails", {{"json", {{"name", "A"}}}}, ok_rooms, broken, true},
      {"own rooms fail", {{"json", {{"name", "A"}}}}, json::array({{{"json", kRooms}}, broken}),
       {{"json", kHistory}}, true},
      {"user info fails alone", broken, ok_rooms, {{"json", kHistory}}, false},
      {"user name is no text", {{"json", {{"name", 5}}}}, ok_rooms, {{"json", kHistory}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker room is in none of the answers, so it tells the outcomes apart: a failed load
    // must leave it in place, a successful one replaces the whole registry.
    const RoomMap before = {{"kept", {"k", "Была"}}};
    replace_rooms(before);
    serve(c.info, c.rooms, c.history);
    {
      std::lock_guard lock(m_eval_mutex);
      // Otherwise wait_argument would return the previous case's list at once.
      m_app.evals.clear();
    }
    testing::ErrorLogCapture log;
    ::testing::internal::CaptureStderr();
    command(m_app, url("kimur-cmd://zelt/refresh"), m_recorder.actions());
    const auto list = wait_argument("kimurZelt");
    // The calendar feed writes its own line to stderr. Waiting for it keeps that line inside this
    // case's capture and keeps its push from reaching the next case.
    wait_argument("kimurZeltCalendar");
    // The capture is ended before the ASSERT below can leave the test, because gtest allows one
    // stderr capture at a time and an open one would break the next.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(list);
    if (c.fails) {
      ASSERT_TRUE((*list)["error"].is_string()) << *list;
      const std::string text = (*list)["error"];
      // Compared as a prefix, since more text may follow the status code.
      EXPECT_EQ(text.rfind("Не удалось получить встречи: HTTP 500", 0), 0u) << text;
      // The error is the sole member: no user, rooms or history are sent along with it, not even
      // from the request that succeeded.
      EXPECT_EQ(list->size(), 1u);
      EXPECT_EQ(rooms_snapshot(), before);
      EXPECT_EQ(log.count("zelt"), 1) << log.text();
      EXPECT_TRUE(log.contains("список встреч: HTTP 500")) << log.text();
      EXPECT_NE(err.find("[zelt] встречи: 0 недавних, 0 комнат, ошибка: Не удалось получить встречи: HTTP 500"),
                std::string::npos)
          << err;
    } else {
      // Holds for both remaining cases: the failed profile request, and the name that is the
      // number 5 instead of text.
      EXPECT_TRUE((*list)["user"].is_null()) << *list;
      EXPECT_EQ((*list)["rooms"].size(), 2u);
      EXPECT_TRUE(find_room("own-1"));
      EXPECT_FALSE(find_room("kept"));
      EXPECT_EQ(log.count("zelt"), 0) << log.text();
      EXPECT_NE(err.find("[zelt] встречи: 2 недавних, 2 комнат\n"), std::string::npos) << err;
    }
  }
}

TEST_F(MeetingsWindow, JoinsByRoomAndByPastedLink) {
  replace_rooms({{"own-1", {"own-pass", "Моя комната"}}, {"open", {std::nullopt, "Открытая"}}});
  const std::string origin = sign_in_settings().service_origin;
  struct Case {
    std::string command;
    std::optional<api::RoomLink> link;  // nothing: no join
    std::string title;
  };
  // A missing title is taken from the registry, but an empty "title=" counts as given and stays
  // empty. The encoded title decodes to "Новая тема", with "+" read as a space. A room not in the
  // registry is still joined, without a password, while a command without roomId or url joins
  // nothing. For a pasted link the title comes from the registry even when the password is the
  // link's own.
  const std::vector<Case> cases = {
      {"kimur-cmd://zelt/join?roomId=own-1", api::RoomLink{origin, "own-1", "own-pass", std::nullopt},
       "Моя комната"},
      {"kimur-cmd://zelt/join?roomId=own-1&title=", api::RoomLink{origin, "own-1", "own-pass", std::nullopt}, ""},
      {"kimur-cmd://zelt/join?roomId=own-1&title=%D0%9D%D0%BE%D0%B2%D0%B0%D1%8F+%D1%82%D0%B5%D0%BC%D0%B0",
       api::RoomLink{origin, "own-1", "own-pass", std::nullopt}, "Новая тема"},
      {"kimur-cmd://zelt/join?roomId=unknown", api::RoomLink{origin, "unknown", std::nullopt, std::nullopt}, ""},
      {"kimur-cmd://zelt/join?title=x", std::nullopt, ""},
      {"kimur-cmd://zelt/join-link", std::nullopt, ""},
      // A pasted link: the stored password completes a link without one;
      // the link's own password wins.
      {"kimur-cmd://zelt/join-link?url=" + api::form_encode(origin + "/own-1"),
       api::RoomLink{origin, "own-1", "own-pass", std::nullopt}, "Моя комната"},
      {"kimur-cmd://zelt/join-link?url=" + api::form_encode(origin + "/own-1?password=mine"),
       api::RoomLink{origin, "own-1", "mine", std::nullopt}, "Моя комната"},
      {"kimur-cmd://zelt/join-link?url=" + api::form_encode(origin + "/open"),
       api::RoomLink{origin, "open", std::nullopt, std::nullopt}, "Открытая"},
      {"kimur-cmd://zelt/elsewhere?roomId=own-1", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case, so that the expected count is one join and not a running
    // total.
    Recorder recorder;
    ::testing::internal::CaptureStderr();
    command(m_app, url(c.command), recorder.actions());
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto joins = recorder.taken();
    if (!c.link) {
      EXPECT_TRUE(joins.empty()) << c.command;
      continue;
    }
    ASSERT_EQ(joins.size(), 1u) << c.command;
    EXPECT_EQ(joins[0].link, *c.link) << c.command;
    EXPECT_EQ(joins[0].title, c.title) << c.command;
    if (c.command.find("/join-link") != std::string::npos) {
      // The whole output is compared, so this also proves that neither the link nor its password
      // is printed, just the room.
      EXPECT_EQ(err, "[zelt] вход по ссылке: комната " + c.link->room + "\n");
    }
  }
}

// What the client would not join is refused in the meetings window, which
// stays: text that is no link gets the parse error, a link of another site
// (or of the service's host without https) the reason it is not signed in to.
TEST_F(MeetingsWindow, LinksTheClientWouldNotJoinAreRefusedInTheWindow) {
  replace_rooms({{"own-1", {"own-pass", "Моя комната"}}});
  const std::string origin = sign_in_settings().service_origin;
  const std::string host = origin.substr(std::string_view("https://").size());
  const std::string only = "вход возможен только в " + origin + ", не в ";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ftp://x/y", api::RoomLink::parse("ftp://x/y").error()},
      {"https://evil.example.com/zelt/demo-planerka", only + "https://evil.example.com"},
      // Not even with the id of a listed room.
      {"https://evil.example/own-1", only + "https://evil.example"},
      {" https://evil.example.com/zelt/own-1?password=p\n", only + "https://evil.example.com"},
      {"http://" + host + "/own-1", only + "http://" + host},
      {"zelt://join?id=own-1@evil.example.com", only + "https://evil.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    {
      std::lock_guard lock(m_eval_mutex);
      // Every case expects a call of the same function, so an error left from the case before
      // would be taken for this one.
      m_app.evals.clear();
    }
    command(m_app, url("kimur-cmd://zelt/join-link?url=" + api::form_encode(c.text)), m_recorder.actions());
    const auto error = wait_argument("kimurZeltLinkError", 10s);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.error);
  }
  // The recorder is shared by all the cases, so one check after the loop covers them all. The
  // window must be neither closed nor gone, since the refusal is shown in it.
  EXPECT_TRUE(m_recorder.taken().empty());
  EXPECT_TRUE(m_app.closed.empty());
  EXPECT_TRUE(m_app.has_window(kWindowLabel));
}

// A foreign link in the clipboard is not offered; the list still loads.
TEST_F(MeetingsWindow, ForeignClipboardLinkIsNotOffered) {
  serve({{"json", {{"name", "Аня"}}}}, json::array({{{"json", kRooms}}}), {{"json", kHistory}});
  m_app.clipboard = "https://evil.example.com/zelt/demo-planerka";
  command(m_app, url("kimur-cmd://zelt/ready"), m_recorder.actions());
  // Both loads are awaited first, so that an offer made by mistake has had time to appear before
  // its absence is checked.
  ASSERT_TRUE(wait_argument("kimurZelt"));
  ASSERT_TRUE(wait_argument("kimurZeltCalendar"));
  EXPECT_TRUE(calls_of("kimurZeltLink").empty());
}

TEST_F(MeetingsWindow, ShowCallAndRecordingsRunOnThreadsOfTheirOwn) {
  command(m_app, url("kimur-cmd://zelt/show-call"), m_recorder.actions());
  command(m_app, url("kimur-cmd://zelt/recordings"), m_recorder.actions());
  // The actions finish at no fixed moment, so the counters are polled. The deadline turns an
  // action that never runs into a failure instead of an endless loop, and the lock is released
  // before each sleep so that the actions can take it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(m_recorder.mutex);
      if (m_recorder.show_calls == 1 && m_recorder.recordings == 1) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
}

TEST(ClipboardOffer, TrimmedLinksOfTheServiceShorterThanTheLimit) {
  // The service's own origin, which "zelt://" links without a host lead to.
  auto settings = sign_in_settings();
  settings.service_origin = std::string(zelt::settings::kServiceOrigin);
  set_sign_in_settings(settings);
  const std::string base = settings.service_origin + "/";
  const std::string host = settings.service_origin.substr(std::string_view("https://").size());
  // Pads the room name so that the whole link has exactly the given number of bytes. The number
  // must not be below base.size(), or the unsigned subtraction would wrap around.
  const auto link_of = [&](size_t bytes) { return base + std::string(bytes - base.size(), 'r'); };
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> offered;
  };
  // The longest link offered has 2047 bytes, and 2048 is already too long. The length counts after
  // trimming: the padded text of 2050 bytes still passes because its link has 2047. The byte 0xFF
  // never occurs in valid UTF-8, so that text is refused in spite of its good beginning.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"просто текст", std::nullopt},
      {" \n" + base + "abc?psw=x \r\n", base + "abc?psw=x"},
      {"zelt://join?roomId=r1", "zelt://join?roomId=r1"},
      {link_of(2047), link_of(2047)},
      {"  " + link_of(2047) + "\n", link_of(2047)},
      {link_of(2048), std::nullopt},
      {std::string(base + "a\xff"), std::nullopt},
      // Links the client would not join: another site, the service without
      // https, a "zelt" link to another host.
      {"https://evil.example.com/zelt/demo-planerka", std::nullopt},
      {"http://" + host + "/abc", std::nullopt},
      {"zelt://join?id=r1@evil.example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clipboard_offer(c.text), c.offered) << c.text.value_or("<none>").substr(0, 60);
  }
}

// A shell that cannot build windows.
struct NoWindows : FakeApp {
  // Fails in the way a shell without a display would, while the rest behaves like FakeApp, so what
  // open() does after the failure is still recorded.
  result<bool> open_window(const shell::WindowOptions&) override { return fail("нет дисплея"); }
};

TEST(MeetingsWindowOpen, OneWindowBroughtToTheFront) {
  FakeApp app;
  // The window is recorded as soon as open() returns, but bringing it to the front is posted,
  // which is why run_posted() comes before each count of native_view_uses.
  open(app);
  ASSERT_EQ(app.opened, std::vector<std::string>{kWindowLabel});
  const auto& options = app.windows[kWindowLabel];
  EXPECT_EQ(options.page, "zelt.html");
  EXPECT_EQ(options.title, "Встречи Zelt");
  EXPECT_EQ(options.size.width, 680);
  EXPECT_EQ(options.size.height, 780);
  ASSERT_TRUE(options.min_size);
  EXPECT_EQ(options.min_size->width, 440);
  EXPECT_EQ(options.min_size->height, 420);
  EXPECT_TRUE(options.bridge);
  app.run_posted();
  EXPECT_EQ(app.native_view_uses.size(), 1u);

  open(app);
  app.run_posted();
  // The count of opened windows stays at one while the uses go from one to two: the second open()
  // reuses the window and just raises it.
  EXPECT_EQ(app.opened.size(), 1u);
  EXPECT_EQ(app.native_view_uses.size(), 2u);

  testing::ErrorLogCapture log;
  NoWindows broken;
  open(broken);
  // The failure is logged and nothing is thrown or returned to the caller, and a window that was
  // never made is not raised.
  EXPECT_TRUE(log.contains("окно встреч: нет дисплея")) << log.text();
  EXPECT_TRUE(broken.native_view_uses.empty());
}

}  // namespace
}  // namespace zelt::meetings

namespace zelt::meetings {
namespace {

TEST(CalendarFeed, PageGetsTheMeetingsAndTheErrorAsTheyCame) {
  FakeApp app;
  app.add_window(kWindowLabel);
  struct Case {
    const char* answer;
    const char* page;
    const char* line;
    const char* registered;  // the room whose entry the answer leaves in the registry, or ""
  };
  // In the first case the answer has both an error and a meeting: the page gets both, but the
  // meeting is not registered. Missing fields reach the page as null, while "id" and "location"
  // are left out. An answer that is no object counts as an empty feed without an error.
  const Case cases[] = {
      {R"({"error": "EWS: HTTP 500", "meetings": [{"id": "1", "subject": "A", "zelt": "zelt://join?roomId=feed-a"}]})",
       R"({"error": "EWS: HTTP 500", "meetings": [{"end": null, "start": null, "subject": "A",
           "zelt": "zelt://join?roomId=feed-a"}]})",
       "[zelt] календарь: 1 встреч, со ссылкой Zelt 1, ошибка: EWS: HTTP 500\n", ""},
      {R"({"error": null, "meetings": [{"id": "2", "subject": "B", "start": "s", "end": "e",
           "zelt": "zelt://join?roomId=feed-b", "location": "L"}, {"id": "3", "subject": "C"}]})",
       R"({"error": null, "meetings": [{"end": "e", "start": "s", "subject": "B", "zelt": "zelt://join?roomId=feed-b"},
           {"end": null, "start": null, "subject": "C", "zelt": null}]})",
       "[zelt] календарь: 2 встреч, со ссылкой Zelt 1\n", "feed-b"},
      {R"([1, 2])", R"({"error": null, "meetings": []})", "[zelt] календарь: 0 встреч, со ссылкой Zelt 0\n", ""},
  };
  for (const auto& c : cases) {
    app.evals.clear();
    ::testing::internal::CaptureStderr();
    // The script is checked straight after the call, without run_posted(), so the feed has to
    // reach the page before calendar_feed returns.
    calendar_feed(app, json::parse(c.answer));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    ASSERT_EQ(app.evals.size(), 1u);
    // Parsing and dumping the expected text drops its line breaks and sorts the keys, which makes
    // it comparable with the script character by character.
    EXPECT_EQ(app.evals[0].script,
              "window.kimurZeltCalendar && window.kimurZeltCalendar(" + json::parse(c.page).dump() + ")");
    // The first character of "" is the terminator, so cases that register nothing skip this check.
    if (*c.registered) {
      EXPECT_EQ(calendar_entry(c.registered)["subject"], "B");
    }
  }
  // Checked after the loop, so it also shows that the later answers did not register the meeting
  // that came with an error.
  EXPECT_TRUE(calendar_entry("feed-a").is_null());
}

}  // namespace
}  // namespace zelt::meetings
