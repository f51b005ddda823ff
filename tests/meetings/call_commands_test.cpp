// The call page's commands: how parameters are read, which call request each
// URL makes, and the commands that answer the page or change the window.
#include "support/call_world.hpp"
#include "support/join_world.hpp"
#include "zelt/app/router.hpp"
#include "zelt/meetings/call_commands.hpp"
#include "zelt/meetings/mini.hpp"
#include "zelt/video/platform.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zelt::testing::eventually;
using zelt::testing::JoinWorld;
namespace meetings = zelt::meetings;
namespace c = zelt::call::command;
namespace m = zelt::call::moderation;

// Checks how the call page's URLs become call requests, and what carrying them out does to the
// call, the page, the window and the clipboard. The parsing tests need no call: they compare
// results in tables, with requests turned into text. The others run against a simulated world,
// most of them joining a room first and waiting until the call is there. Effects may appear after
// a command has returned, so they are polled for, and the scripts sent to the page are compared
// word for word.
zelt::app::CommandUrl url(const std::string& text) {
  auto parsed = zelt::app::parse_command_url(text);
  EXPECT_TRUE(parsed) << text;
  // A text that does not parse has already failed the test; the empty command lets the remaining
  // rows run.
  return parsed.value_or(zelt::app::CommandUrl{});
}

// A readable form of a request, to compare in one table.
std::string describe(const std::optional<zelt::call::Command>& command) {
  // A URL that yields no request gets a text too, so accepted and refused URLs share one table.
  if (!command) return "-";
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        // Each branch is compiled only for its own request type, since the fields differ between
        // them. A type without a branch ends at "?", which no expected text equals.
        if constexpr (std::is_same_v<T, c::Mic>) return std::string("Mic ") + (r.on ? "on" : "off");
        if constexpr (std::is_same_v<T, c::Camera>) return std::string("Camera ") + (r.on ? "on" : "off");
        // Keeps a missing wish apart from an empty one, which would print as nothing.
        if constexpr (std::is_same_v<T, c::ShareScreen>) return "ShareScreen " + r.wish.value_or("<none>");
        if constexpr (std::is_same_v<T, c::Devices>) return "Devices";
        if constexpr (std::is_same_v<T, c::SelectDevice>) return "SelectDevice " + r.kind + " " + r.id;
        // The brackets make an empty message, and spaces at its ends, visible in the comparison.
        if constexpr (std::is_same_v<T, c::SendChat>) return "SendChat [" + r.text + "]";
        if constexpr (std::is_same_v<T, c::RaiseHand>) return std::string("RaiseHand ") + (r.up ? "up" : "down");
        if constexpr (std::is_same_v<T, c::React>) return "React " + r.name;
        if constexpr (std::is_same_v<T, c::Moderate>) return "Moderate " + zelt::call::debug_text(r.action);
        if constexpr (std::is_same_v<T, c::SetVolume>) {
          // Going through JSON prints the number in one fixed form, so 1 reads "1.0" and 3.5 reads
          // "3.5".
          return "SetVolume " + r.identity.value_or("<meeting>") + " " + json(r.value).dump();
        }
        if constexpr (std::is_same_v<T, c::SetPinned>) return "SetPinned " + json(r.keys).dump();
        return "?";
      },
      *command);
}

TEST(CallCommands, UrlToCallRequest) {
  // A missing parameter and an empty one are not always alike: "text=" sends an empty message
  // while no text at all gives no request, yet an empty volume id means the whole meeting, as a
  // missing one does. Values are decoded before they are read: "%2B1e0" becomes "+1e0" and counts
  // as 1, "%201" becomes " 1" and is refused for its space, and "a+b%21" becomes "a b!". Paths and
  // actions must match exactly, so a trailing slash, a capital letter or "lobby-of" gives nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kimur-cmd://zelt-call/mic?on=1", "Mic on"},
      {"kimur-cmd://zelt-call/mic?on=true", "Mic off"},  // the switch is true only for "1"
      {"kimur-cmd://zelt-call/mic?on=01", "Mic off"},
      {"kimur-cmd://zelt-call/mic", "Mic off"},
      {"kimur-cmd://zelt-call/camera?on=1", "Camera on"},
      {"kimur-cmd://zelt-call/hand?up=1", "RaiseHand up"},
      {"kimur-cmd://zelt-call/screen?id=browser", "ShareScreen browser"},
      {"kimur-cmd://zelt-call/screen", "ShareScreen <none>"},
      {"kimur-cmd://zelt-call/device?kind=mic&id=m2", "SelectDevice mic m2"},
      {"kimur-cmd://zelt-call/device?kind=mic", "-"},
      {"kimur-cmd://zelt-call/pinned?ids=a,,b,", R"(SetPinned ["a","b"])"},
      {"kimur-cmd://zelt-call/pinned", "SetPinned []"},
      {"kimur-cmd://zelt-call/volume?v=0.5", "SetVolume <meeting> 0.5"},
      {"kimur-cmd://zelt-call/volume?v=0.5&id=", "SetVolume <meeting> 0.5"},
      {"kimur-cmd://zelt-call/volume?v=3.5&id=p1", "SetVolume p1 3.5"},  // the call clamps
      {"kimur-cmd://zelt-call/volume?id=p1", "-"},
      {"kimur-cmd://zelt-call/volume?v=nan", "-"},  // not finite: missing
      {"kimur-cmd://zelt-call/volume?v=inf", "-"},
      {"kimur-cmd://zelt-call/volume?v=%201", "-"},
      {"kimur-cmd://zelt-call/volume?v=%2B1e0", "SetVolume <meeting> 1.0"},
      {"kimur-cmd://zelt-call/chat?text=", "SendChat []"},
      {"kimur-cmd://zelt-call/chat?text=a+b%21", "SendChat [a b!]"},
      {"kimur-cmd://zelt-call/chat", "-"},
      {"kimur-cmd://zelt-call/react?reaction=FIRE", "React FIRE"},
      {"kimur-cmd://zelt-call/react", "-"},
      {"kimur-cmd://zelt-call/moderate?action=lobby-off", "Moderate LobbyEnable(false)"},
      {"kimur-cmd://zelt-call/moderate?action=lobby-on", "Moderate LobbyEnable(true)"},
      {"kimur-cmd://zelt-call/moderate?action=lobby-of", "-"},
      {"kimur-cmd://zelt-call/moderate?action=kick", R"(Moderate Kick(""))"},
      {"kimur-cmd://zelt-call/moderate?action=mute&id=u1", R"(Moderate Mute("u1"))"},
      {"kimur-cmd://zelt-call/moderate?action=mute-all", "Moderate MuteAll"},
      {"kimur-cmd://zelt-call/moderate?action=stop", "Moderate StopMeeting"},
      {"kimur-cmd://zelt-call/moderate?action=lobby-accept&id=g", R"(Moderate LobbyAccept("g"))"},
      {"kimur-cmd://zelt-call/moderate?action=lobby-reject&id=g", R"(Moderate LobbyReject("g"))"},
      {"kimur-cmd://zelt-call/moderate?action=lobby-accept-all", "Moderate LobbyAcceptAll"},
      {"kimur-cmd://zelt-call/moderate", "-"},
      {"kimur-cmd://zelt-call/mic/", "-"},
      {"kimur-cmd://zelt-call/Mic?on=1", "-"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(describe(meetings::call_request(url(text))), expected) << text;
  }
}

TEST(CallCommands, NumbersAndLists) {
  using meetings::params::number;
  // The whole text has to be a finite decimal number. An exponent, a minus or a missing leading
  // zero is fine; a decimal comma, a hex prefix, a doubled sign or a trailing space is not.
  EXPECT_EQ(number("1.5"), 1.5);
  EXPECT_EQ(number("-2e3"), -2000);
  EXPECT_EQ(number(".5"), 0.5);
  EXPECT_FALSE(number("1e999"));  // overflows to infinity
  EXPECT_FALSE(number("Infinity"));
  EXPECT_FALSE(number("NaN"));
  EXPECT_FALSE(number(""));
  EXPECT_FALSE(number("1,5"));
  EXPECT_FALSE(number("0x10"));
  EXPECT_FALSE(number("++1"));
  EXPECT_FALSE(number("1 "));
  // An absent parameter reads the same as an unusable one, so callers have a single case to
  // handle.
  EXPECT_FALSE(number(std::nullopt));
  // Empty items are dropped, so two commas, which part three empty items, leave an empty list.
  EXPECT_EQ(meetings::params::list(std::string(",,")), std::vector<std::string>{});
}

TEST(CallCommands, CommandsReachTheRunningCallAndNothingWithoutOne) {
  JoinWorld w;
  meetings::call_command(w.app, url("kimur-cmd://zelt-call/mic?on=1"));  // no call: ignored
  meetings::join(w.app, w.link("room-1", "pw"), "T");
  // The call may appear only after the join has returned, and commands sent before that would be
  // ignored.
  ASSERT_TRUE(eventually([&] { return meetings::current_call() != nullptr; }));
  meetings::call_command(w.app, url("kimur-cmd://zelt-call/mic?on=true"));
  meetings::call_command(w.app, url("kimur-cmd://zelt-call/volume?v=3.5&id=p1"));
  meetings::call_command(w.app, url("kimur-cmd://zelt-call/pinned?ids=a,,b,"));
  // Exactly three: the "Mic on" sent before the join was dropped, not kept for the call that
  // followed. Had it been queued, it would come first in the list.
  ASSERT_TRUE(eventually([&] { return w.commands().size() == 3; }));
  const auto commands = w.commands();
  EXPECT_EQ(describe(commands[0]), "Mic off");
  EXPECT_EQ(describe(commands[1]), "SetVolume p1 2.0");  // clamped by the call
  EXPECT_EQ(describe(commands[2]), R"(SetPinned ["a","b"])");
}

TEST(CallCommands, DevicesAnswerThePageAndNullAfterThreeSeconds) {
  JoinWorld w;
  meetings::join(w.app, w.link("room-1", "pw"), "T");
  ASSERT_TRUE(eventually([&] { return meetings::current_call() != nullptr; }));
  // The script tests for the page's function before calling it, so a page that has not defined it
  // raises no error. The same text serves to pick these answers out of the window's scripts.
  const std::string prefix = "window.kimurZeltDevices && window.kimurZeltDevices(";
  meetings::call_command(w.app, url("kimur-cmd://zelt-call/devices"));
  ASSERT_TRUE(eventually([&] { return w.scripts("zelt-call", prefix).size() == 1; }));
  // The last bracket inside the raw string closes the JavaScript call opened in the prefix.
  EXPECT_EQ(w.scripts("zelt-call", prefix)[0], prefix + R"({"cameras":[],"mics":["m1"],"speakers":[]}))");

  {
    // The flag is shared with the engine, so it is changed under the engine's own mutex. From here
    // on a request for devices gets no answer.
    std::lock_guard lock(w.engine->mutex);
    w.engine->answer_devices = false;
  }
  const auto asked = std::chrono::steady_clock::now();
  meetings::call_command(w.app, url("kimur-cmd://zelt-call/devices"));
  // Six seconds leave room for the three-second limit on a slow machine.
  ASSERT_TRUE(eventually([&] { return w.scripts("zelt-call", prefix).size() == 2; }, 6s));
  EXPECT_EQ(w.scripts("zelt-call", prefix)[1], prefix + "null)");
  // The lower bound shows that the null came from waiting and not from an immediate refusal. The
  // clock was read before the command was sent, and 100 ms are allowed for imprecise timing.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 2900ms);
}

TEST(CallCommands, LeaveStopsTheCallAndDestroysTheWindow) {
  JoinWorld w;
  meetings::join(w.app, w.link("room-1", "pw"), "T");
  ASSERT_TRUE(eventually([&] { return meetings::current_call() != nullptr; }));
  // Taken before leaving, because the slot is empty afterwards and the call's stop result could no
  // longer be reached.
  const auto call = meetings::current_call();
  meetings::call_command(w.app, url("kimur-cmd://zelt-call/leave"));
  // Waits for the stop to finish, after which the slot is checked once, without polling.
  EXPECT_TRUE(call->stop()->get());
  EXPECT_FALSE(meetings::current_call());
  ASSERT_TRUE(eventually([&] { return !w.app.has_window("zelt-call"); }));
  // Without a call it still destroys the window.
  w.app.add_window("zelt-call");
  meetings::call_command(w.app, url("kimur-cmd://zelt-call/leave"));
  ASSERT_TRUE(eventually([&] { return !w.app.has_window("zelt-call"); }));
}

TEST(CallCommands, ShareLinkCopiedOnlyWhenReadBackReadyAndAutoMini) {
  JoinWorld w;
  meetings::join(w.app, w.link("room-1", "pw"), "T");
  ASSERT_TRUE(eventually([&] { return meetings::current_call() != nullptr; }));
  meetings::call_command(w.app, url("kimur-cmd://zelt-call/share-link"));
  // The expected link is built by the program's own function from this world's origin, room and
  // password, so what is checked here is which meeting gets shared, not how a link is spelled.
  const std::string link = zelt::api::share_url(w.sign_in.origin(), "room-1", std::string("pw"));
  ASSERT_TRUE(eventually([&] { return !w.scripts("zelt-call", "window.kimurZeltShared").empty(); }));
  // The link goes in as a JSON string, which quotes and escapes it for the script. The last
  // argument says whether the copy was confirmed.
  EXPECT_EQ(w.scripts("zelt-call", "window.kimurZeltShared")[0],
            "window.kimurZeltShared && window.kimurZeltShared(" + json(link).dump() + ", true)");
  EXPECT_EQ(w.app.clipboard, link);

  // A clipboard that does not take the link: the page hears "not copied"
  // and still gets the link to copy by hand.
  w.app.clipboard = "что-то своё";
  w.app.clipboard_refuses = true;
  meetings::call_command(w.app, url("kimur-cmd://zelt-call/share-link"));
  ASSERT_TRUE(eventually([&] { return w.scripts("zelt-call", "window.kimurZeltShared").size() == 2; }));
  EXPECT_EQ(w.scripts("zelt-call", "window.kimurZeltShared")[1],
            "window.kimurZeltShared && window.kimurZeltShared(" + json(link).dump() + ", false)");
  EXPECT_EQ(w.app.clipboard, "что-то своё");

  // The window may have been sent states since the join, so only growth beyond this count shows
  // that "ready" brought another push.
  const auto before = w.pushed("zelt-call").size();
  meetings::call_command(w.app, url("kimur-cmd://zelt-call/ready"));
  ASSERT_TRUE(eventually([&] { return w.pushed("zelt-call").size() > before; }));

  // Only "0" turns the setting off; a missing, empty or other value turns it on. Every row that
  // expects true comes after one that switched it off, so a command that did nothing would be
  // noticed.
  const std::vector<std::pair<std::string, bool>> auto_mini = {
      {"kimur-cmd://zelt-call/auto-mini?on=0", false}, {"kimur-cmd://zelt-call/auto-mini", true},
      {"kimur-cmd://zelt-call/auto-mini?on=0", false}, {"kimur-cmd://zelt-call/auto-mini?on=false", true},
      {"kimur-cmd://zelt-call/auto-mini?on=0", false}, {"kimur-cmd://zelt-call/auto-mini?on=", true}};
  for (const auto& [text, expected] : auto_mini) {
    meetings::call_command(w.app, url(text));
    EXPECT_EQ(meetings::auto_mini(), expected) << text;
  }
}

}  // namespace

namespace {

// What the native layer answers to a listing of screen sources.
const char* g_native_sources = "[]";
// A plain function, since the table of native calls holds a function pointer and a lambda with
// captures would not fit. The text to answer with therefore comes from the variable above, and the
// callback runs before this returns.
void answer_sources(kimur_json_callback on_sources) { on_sources(g_native_sources); }

TEST(CallCommands, ScreenSourcesReachThePageOnlyAsRewrittenJson) {
  JoinWorld w;
  // No meeting is joined: listing screen sources needs the window to answer to, but no running
  // call.
  w.app.add_window("zelt-call");
  const auto saved = zelt::video::platform::native_calls();
  // A copy with one entry replaced, so the other native calls stay as they were.
  auto calls = saved;
  calls.screen_sources = &answer_sources;
  zelt::video::platform::set_native_calls(calls);
  const std::string prefix = "window.kimurZeltScreenSources && window.kimurZeltScreenSources(";
  // Valid JSON is parsed and written out again, which removes the spaces of the first row and
  // keeps its Cyrillic name. The third row shows that an object passes as well, not only a list.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"([ {"id": "display:1", "name": "Экран 1"} ])", R"([{"id":"display:1","name":"Экран 1"}])"},
      {"[]); alert(1); (", "[]"},  // not JSON: an empty list, never the text
      {R"({"id": "x"})", R"({"id":"x"})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    g_native_sources = cases[i].first;
    meetings::call_command(w.app, url("kimur-cmd://zelt-call/screen-sources"));
    // Scripts pile up over the loop, so round i waits for i + 1 of them and reads the one at index
    // i: the second round waits for two and checks index 1.
    ASSERT_TRUE(eventually([&] { return w.scripts("zelt-call", prefix).size() == i + 1; }));
    EXPECT_EQ(w.scripts("zelt-call", prefix)[i], prefix + cases[i].second + ")") << cases[i].first;
  }
  // The table is shared by the whole process, so the saved one goes back for the tests that run
  // later.
  zelt::video::platform::set_native_calls(saved);
}

}  // namespace
