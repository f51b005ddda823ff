// The join task against the sign-on and service double, with a scripted call
// engine: what is started, what reaches the windows, and how joins, window
// destruction and exit replace or stop the running call.
#include "support/call_world.hpp"
#include "support/join_world.hpp"
#include "support/run_sync.hpp"
#include "zelt/login/login.hpp"
#include "zelt/meetings/join.hpp"
#include "zelt/meetings/mini.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zelt::testing::eventually;
using zelt::testing::JoinWorld;
namespace meetings = zelt::meetings;

const char* kCall = "zelt-call";
const char* kMeetings = "zelt-meetings";

bool stopped(const std::shared_ptr<zelt::call::Call>& call) { return call->stop()->get(); }

TEST(Join, SignsInResolvesThePasswordStartsTheCallAndPushesToBothWindows) {
  JoinWorld w;
  w.script(json::array({
      {{"method", "GET"}, {"path", "/user/info"}, {"responses", {{{"json", {{"name", "Анна"}}}}}}},
      {{"method", "GET"}, {"path", "/room/owned"},
       {"responses", {{{"json", {{"rooms", {{{"room", "room-1"}, {"password", "own-pw"}}}}}}}}}},
  }));
  w.app.add_window(kMeetings);
  testing::internal::CaptureStderr();
  meetings::join(w.app, w.link("room-1"), "");
  // The window as it was made, and the meetings window asked to close.
  ASSERT_EQ(w.app.windows.count(kCall), 1u);
  const auto options = w.app.windows.at(kCall);
  EXPECT_EQ(options.title, "Встреча");
  EXPECT_EQ(options.page, "zelt-call.html");
  EXPECT_EQ(options.size.width, 1040);
  EXPECT_EQ(options.min_size->height, 400);
  ASSERT_TRUE(eventually([&] { return w.app.closed.size() == 1; }));
  w.app.add_window(kMeetings);  // back, to see the pushes reach it

  ASSERT_TRUE(eventually([&] { return w.started().size() == 1; }));
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[zelt] пароль комнаты из ссылки не пришёл — нашли в списке встреч\n"), std::string::npos) << err;
  const auto s = w.started()[0];
  EXPECT_EQ(s.link.room, "room-1");
  EXPECT_EQ(s.link.password, "own-pw");
  EXPECT_EQ(s.name, "Анна");
  EXPECT_EQ(s.title, "");
  EXPECT_EQ(s.dir.filename(), "zelt-calls");
  EXPECT_TRUE(meetings::in_call_room("room-1"));
  EXPECT_FALSE(meetings::in_call_room("room-2"));
  EXPECT_EQ(meetings::share_link(), zelt::api::share_url(w.sign_in.origin(), "room-1", std::string("own-pw")));

  // The first push was the joining state; then the call's snapshots reach both windows.
  ASSERT_TRUE(eventually([&] { return w.pushed(kMeetings).size() >= 2; }));
  const auto first = w.pushed(kCall).at(0);
  EXPECT_EQ(first, (json{{"participants", json::array()}, {"status", "Входим в Zelt…"}, {"title", ""}}));
  const auto later = w.pushed(kMeetings).back();
  EXPECT_EQ(later["status"], "В встрече");
  EXPECT_EQ(later, w.pushed(kCall).back());
  // The chat went to the call window once, as it did not change.
  ASSERT_TRUE(eventually([&] { return w.pushed(kCall).size() >= 5; }));
  EXPECT_EQ(w.scripts(kCall, "window.kimurZeltChat && window.kimurZeltChat(").size(), 1u);
  EXPECT_TRUE(w.scripts(kMeetings, "window.kimurZeltChat").empty());
  // A chat message is pushed once more.
  w.started()[0].call->send_chat("привет");
  ASSERT_TRUE(eventually([&] { return w.commands().size() == 1; }));
  {
    const auto& state = w.started()[0].call->state();
    std::lock_guard lock(state->mutex);
    state->value.add_chat(zelt::call::ChatMessage{"m1", "Борис", "b-id", "ок", 1, false});
  }
  ASSERT_TRUE(eventually([&] { return w.scripts(kCall, "window.kimurZeltChat").size() == 2; }));
  EXPECT_NE(w.scripts(kCall, "window.kimurZeltChat")[1].find("\"ок\""), std::string::npos);
}

TEST(Join, LiveCallBringsItsWindowBackOnce) {
  JoinWorld w(20ms);
  meetings::join(w.app, w.link("room-1", "a"), "T");
  // On creation: brought to the front, then the video stage and the watch.
  EXPECT_EQ(w.app.native_view_uses.size(), 2u);
  ASSERT_TRUE(eventually([&] { return w.pushed(kCall).size() >= 10; }));  // many cycles while live
  EXPECT_EQ(w.pushed(kCall).back()["status"], "В встрече");
  EXPECT_EQ(w.app.native_view_uses.size(), 3u);  // one reveal, not one per cycle
}

TEST(Join, PasswordLookupOrder) {
  struct Case {
    const char* name;
    json owned;    // the answer of /room/owned, or a status to fail with
    json history;  // the answer of /meeting-history
    std::optional<std::string> expected;
  };
  const json history_pw = {{"meetings", {{{"roomId", "other"}, {"userRoomPassword", "x"}},
                                         {{"roomId", "room-1"}, {"userRoomPassword", "hist-pw"}}}}};
  const std::vector<Case> cases = {
      {"owned wins", {{"rooms", {{{"room", "room-1"}, {"password", "own-pw"}}}}}, history_pw, "own-pw"},
      {"owned without a text password falls through",
       {{"rooms", {{{"room", "room-1"}, {"password", nullptr}}}}}, history_pw, "hist-pw"},
      {"failed owned request", 500, history_pw, "hist-pw"},
      {"both failed", 500, 500, std::nullopt},
      {"nowhere", {{"rooms", json::array()}}, {{"meetings", json::array()}}, std::nullopt},
  };
  JoinWorld w;
  auto api = zelt::testing::run_sync(zelt::logged_in(w.app, w.sign_in.origin()));
  ASSERT_TRUE(api) << api.error();
  for (const auto& c : cases) {
    const auto answer = [](const json& v) {
      return v.is_number() ? json{{"status", v}, {"json", {{"error", "x"}}}} : json{{"json", v}};
    };
    w.script(json::array({{{"method", "GET"}, {"path", "/room/owned"}, {"responses", {answer(c.owned)}}},
                          {{"method", "GET"}, {"path", "/meeting-history"}, {"responses", {answer(c.history)}}}}));
    EXPECT_EQ(zelt::testing::run_sync(meetings::find_password(api.value(), "room-1")), c.expected) << c.name;
  }
}

TEST(Join, ScrambledPasswordIsResolvedThroughTheService) {
  JoinWorld w;
  w.script(json::array({{{"method", "POST"}, {"path", "/room/link/room-1"},
                         {"responses", {{{"json", {{"data", {{"room", "room-9"}, {"password", "real"}}}}}}}}}}));
  meetings::join(w.app, w.link("room-1", "secret", "secret"), "Планёрка");
  ASSERT_TRUE(eventually([&] { return w.started().size() == 1; }));
  const auto s = w.started()[0];
  EXPECT_EQ(s.link.room, "room-9");
  EXPECT_EQ(s.link.password, "real");
  EXPECT_EQ(s.name, "Кимур");  // no profile answer
  const auto request = w.sign_in.service().service_requests("/room/link/room-1").at(0);
  EXPECT_EQ(json::parse(request["body"].get<std::string>()), (json{{"password", "secret"}}));
  // The share link keeps the link's own password.
  EXPECT_EQ(meetings::share_link(), zelt::api::share_url(w.sign_in.origin(), "room-9", std::string("secret")));
}

TEST(Join, ForeignOriginIsNotSignedInTo) {
  JoinWorld w;
  meetings::join(w.app, zelt::api::RoomLink{"https://elsewhere.example", "room-1", "pw", std::nullopt}, "T");
  ASSERT_TRUE(eventually([&] {
    const auto p = w.pushed(kCall);
    return !p.empty() && p.back()["status"] == "Отключено";
  }));
  const auto last = w.pushed(kCall).back();
  EXPECT_NE(last["error"].get<std::string>().find("elsewhere.example"), std::string::npos);
  EXPECT_TRUE(w.started().empty());
  EXPECT_TRUE(w.sign_in.service().service_requests().empty());
}

TEST(Join, TwoJoinsInQuickSuccessionStartOnlyTheSecond) {
  JoinWorld w;
  meetings::join(w.app, w.link("room-1", "a"), "Первая");
  meetings::join(w.app, w.link("room-2", "b"), "Вторая");
  ASSERT_TRUE(eventually([&] { return w.started().size() == 1; }));
  std::this_thread::sleep_for(300ms);  // room for a wrong second start
  ASSERT_EQ(w.started().size(), 1u);
  EXPECT_EQ(w.started()[0].link.room, "room-2");
  EXPECT_EQ(w.started()[0].title, "Вторая");
  EXPECT_EQ(meetings::current_call(), w.started()[0].call);
}

TEST(Join, JoinWhileACallIsLiveStopsItFirst) {
  JoinWorld w;
  meetings::join(w.app, w.link("room-1", "a"), "Первая");
  ASSERT_TRUE(eventually([&] { return w.started().size() == 1; }));
  const auto old = w.started()[0].call;
  const auto pushes_before = w.pushed(kCall).size();
  meetings::join(w.app, w.link("room-2", "b"), "Вторая");
  EXPECT_TRUE(stopped(old));  // before join returned
  EXPECT_EQ(w.app.opened.size(), 1u);  // the window is reused, titled by the new meeting
  EXPECT_EQ(w.app.windows.at(kCall).title, "Вторая");
  ASSERT_TRUE(eventually([&] { return w.started().size() == 2; }));
  EXPECT_FALSE(stopped(w.started()[1].call));
  // The new task's first push is the joining state with the new title.
  bool seen = false;
  const auto pushed = w.pushed(kCall);
  for (size_t i = pushes_before; i < pushed.size(); ++i) {
    if (pushed[i]["status"] == "Входим в Zelt…") {
      EXPECT_EQ(pushed[i]["title"], "Вторая");
      seen = true;
      break;
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(meetings::in_call_room("room-2"));
}

// A call that shows a fixed state and never changes it by itself.
std::shared_ptr<zelt::call::Call> still_call(const std::string& title) {
  auto state = std::make_shared<zelt::call::SharedState>();
  state->value.title = title;
  state->value.status = "В встрече";
  return std::make_shared<zelt::call::Call>(state, std::make_shared<zelt::runtime::Watch<bool>>(false),
                                            std::make_shared<zelt::runtime::Channel<zelt::call::Command>>(),
                                            zelt::call::VideoLookup{});
}

// Gives a still call its end, so that its pump stops.
void end_still(const std::shared_ptr<zelt::call::Call>& call) {
  std::lock_guard lock(call->state()->mutex);
  call->state()->value.status = "Вы вышли из встречи";
}

TEST(Join, AReplacedJoinNeverShowsItsMeetingAfterTheNewOne) {
  JoinWorld w(5ms);
  const auto first = still_call("Первая");
  const auto second = still_call("Вторая");
  auto hooks = meetings::join_hooks();
  // (The hooks are copied for every join: the count lives outside them.)
  auto calls = std::make_shared<int>(0);
  hooks.start_call = [&, calls](auto&&...) { return (*calls)++ == 0 ? first : second; };
  meetings::set_join_hooks(hooks);
  const auto shows = [&](const std::string& status, const std::string& title) {
    for (const auto& state : w.pushed(kCall)) {
      if (state["status"] == status && state["title"] == title) return true;
    }
    return false;
  };
  meetings::join(w.app, w.link("room-1", "a"), "Первая");
  ASSERT_TRUE(eventually([&] { return shows("В встрече", "Первая"); }));
  {
    // The first call's pump is held in its next cycle (reading the call's
    // state) while the second join begins and shows its first state; the
    // first call has a new chat message meanwhile.
    std::unique_lock held(first->state()->mutex);
    first->state()->value.add_chat(zelt::call::ChatMessage{"m1", "Борис", "b-id", "старое", 1, false});
    std::this_thread::sleep_for(50ms);
    meetings::join(w.app, w.link("room-2", "b"), "Вторая");
    ASSERT_TRUE(eventually([&] { return shows("Входим в Zelt…", "Вторая"); }));
  }
  ASSERT_TRUE(eventually([&] { return shows("В встрече", "Вторая"); }));
  std::this_thread::sleep_for(100ms);  // room for a late push of the first pump

  // From the second join's first state on, the windows see only its meeting.
  const auto pushed = w.pushed(kCall);
  size_t from = 0;
  while (from < pushed.size() && !(pushed[from]["title"] == "Вторая")) ++from;
  for (size_t i = from; i < pushed.size(); ++i) EXPECT_EQ(pushed[i]["title"], json("Вторая")) << i;
  for (size_t i = from; i < w.pushed(kMeetings).size(); ++i) EXPECT_EQ(w.pushed(kMeetings)[i]["title"], json("Вторая"));
  for (const auto& chat : w.scripts(kCall, "window.kimurZeltChat")) EXPECT_EQ(chat.find("старое"), std::string::npos);
  // So is what a reloaded page is sent again.
  ASSERT_TRUE(meetings::last_state());
  EXPECT_EQ((*meetings::last_state())["title"], "Вторая");
  const auto before = w.pushed(kCall).size();
  meetings::push_again(w.app);
  ASSERT_TRUE(eventually([&] { return w.pushed(kCall).size() > before; }));
  EXPECT_EQ(w.pushed(kCall).back()["title"], "Вторая");
  end_still(second);
}

TEST(Join, ACallEndedByTheServerIsNoLongerTheRoomTheUserIsIn) {
  JoinWorld w;
  meetings::join(w.app, w.link("room-1", "a"), "T");
  ASSERT_TRUE(eventually([&] { return meetings::in_call_room("room-1"); }));
  EXPECT_EQ(meetings::call_room(), "room-1");
  w.end_by_server();
  ASSERT_TRUE(eventually([&] { return w.started()[0].call->snapshot()["status"] == "Отключено"; }));
  // The ended call stays in the slot while its window is open, but the user
  // is no longer in its room.
  EXPECT_EQ(meetings::current_call(), w.started()[0].call);
  EXPECT_FALSE(meetings::in_call_room("room-1"));
  EXPECT_EQ(meetings::call_room(), std::nullopt);
}

TEST(Join, WindowClosedDuringSignInStartsNoCall) {
  JoinWorld w;
  // The sign-in waits for the session slot while the test holds it.
  std::optional<zelt::runtime::AsyncMutex::Guard> held = zelt::testing::run_sync(zelt::TOKEN().mutex.lock());
  testing::internal::CaptureStderr();
  meetings::join(w.app, w.link("room-1", "a"), "T");
  w.app.destroy_window(kCall);
  held.reset();
  EXPECT_TRUE(eventually([&] {
    return w.sign_in.service().service_requests("/room/owned").size() >= 1;  // the sign-in's validation ran
  }));
  std::this_thread::sleep_for(300ms);
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[zelt] окно встречи закрыто до подключения — не входим\n"), std::string::npos) << err;
  EXPECT_TRUE(w.started().empty());
  EXPECT_FALSE(meetings::current_call());
}

TEST(Join, DestroyingTheWindowStopsTheCallAndEmptiesTheSlot) {
  JoinWorld w;
  int gone = 0;
  auto hooks = meetings::join_hooks();
  hooks.call_window_gone = [&](zelt::shell::App&) {
    ++gone;
    w.app.add_window(kMeetings);  // as the standalone client brings it back
  };
  meetings::set_join_hooks(hooks);
  meetings::join(w.app, w.link("room-1", "a"), "T");
  ASSERT_TRUE(eventually([&] { return w.started().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return meetings::current_call() != nullptr; }));
  ASSERT_TRUE(eventually([&] { return !w.pushed(kCall).empty() && w.pushed(kCall).back()["status"] == "В встрече"; }));
  w.app.destroy_window(kCall);
  EXPECT_EQ(gone, 1);
  EXPECT_TRUE(stopped(w.started()[0].call));
  EXPECT_FALSE(meetings::in_call_room("room-1"));
  EXPECT_FALSE(meetings::show_call(w.app));
  // The meetings window sees the left call to its end, not as running.
  ASSERT_TRUE(eventually([&] { return meetings::running_joins() == 0; }));
  ASSERT_FALSE(w.pushed(kMeetings).empty());
  EXPECT_EQ(w.pushed(kMeetings).back()["status"], "Вы вышли из встречи");
}

TEST(Join, LeaveBeforeExitWaitsForTheEndAtMostTheLimit) {
  JoinWorld w;
  meetings::join(w.app, w.link("room-1", "a"), "T");
  ASSERT_TRUE(eventually([&] { return meetings::current_call() != nullptr; }));
  const auto call = meetings::current_call();
  meetings::leave_before_exit();
  EXPECT_EQ(call->snapshot()["status"], "Вы вышли из встречи");
  EXPECT_FALSE(meetings::current_call());
  meetings::leave_before_exit();  // nothing to stop: returns at once
}

TEST(Join, LeaveBeforeExitGivesUpOnACallThatNeverEnds) {
  // A call whose status never turns final: a state that nothing drives.
  auto state = std::make_shared<zelt::call::SharedState>();
  auto never = std::make_shared<zelt::call::Call>(state, std::make_shared<zelt::runtime::Watch<bool>>(false),
                                                  std::make_shared<zelt::runtime::Channel<zelt::call::Command>>(),
                                                  zelt::call::VideoLookup{});
  JoinWorld w;
  auto hooks = meetings::join_hooks();
  hooks.exit_wait = 300ms;
  hooks.start_call = [&](auto&&...) { return never; };
  meetings::set_join_hooks(hooks);
  meetings::join(w.app, w.link("room-1", "a"), "T");
  ASSERT_TRUE(eventually([&] { return meetings::current_call() == never; }));
  const auto begun = std::chrono::steady_clock::now();
  meetings::leave_before_exit();
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_TRUE(never->stop()->get());
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  end_still(never);
}

}  // namespace
