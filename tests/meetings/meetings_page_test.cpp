// The meetings window in a real shell window (run under Xvfb) with a small
// page of this test's own: the page's "/ready" brings it the clipboard's
// link, the user's name, rooms and history and the calendar, and the link it
// sends back joins.
#include "zelt/meetings/meetings_window.hpp"

#include "shell/gtk_shell.hpp"
#include "support/main_loop.hpp"
#include "support/private_display.hpp"
#include "support/sign_in_world.hpp"
#include "support/test_shell.hpp"
#include "zelt/api/api.hpp"
#include "zelt/app/page_commands.hpp"
#include "zelt/app/router.hpp"
#include "zelt/meetings/rooms.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace zelt::meetings {
namespace {

using nlohmann::json;

// Each page callback answers with a command of its own, so what the shell pushed into the page
// comes back through the same route as real commands and can be read there. URLSearchParams
// escapes the JSON and the link, which keeps each a single parameter. The callbacks are assigned
// while the head is parsed, before DOMContentLoaded sends "/ready", so no push caused by "/ready"
// can find them undefined.
constexpr const char* kPageScript = R"JS(
const send = (path, params) => window.kimur.invoke('kimur_cmd',
    {url: 'kimur-cmd://zelt' + path + '?' + new URLSearchParams(params)});
window.kimurZelt = (value) => send('/seen-list', {value: JSON.stringify(value)});
window.kimurZeltCalendar = (value) => send('/seen-calendar', {value: JSON.stringify(value)});
window.kimurZeltLink = (link) => send('/join-link', {url: link});
window.addEventListener('DOMContentLoaded', () => send('/ready', {}));
)JS";

shell::ShellSettings page_config() {
  shell::ShellSettings config;
  config.identifier = "ru.kimur.zelt.test";
  config.product_name = "Fendo";
  config.executable_name = "kimur-zelt-test";
  // The path has to match the page that open() asks for, "zelt.html", and the script's path has to
  // match the src inside this markup.
  config.assets.add_plain("/zelt.html",
                          "<!doctype html><html><head><meta charset=\"utf-8\">"
                          "<script src=\"/zelt-test.js\"></script></head><body>встречи</body></html>");
  config.assets.add_plain("/zelt-test.js", kPageScript);
  return config;
}

// Three parts joined by dots, as in a JWT, but just the middle one has content: for exp 1700000000
// it encodes {"exp":1700000000}. The outer parts are plain letters, so nothing here could pass a
// signature check.
std::string token_with_exp(int64_t exp) {
  return "h." + api::base64_lite::encode(R"({"exp":)" + std::to_string(exp) + "}") + ".s";
}

// Fills the audio argument that handle_page_command requires. No recording has a folder and mixing
// fails, which is enough because this scenario asks for no recording.
struct AnyRecordings : app::RecordingAudio {
  std::optional<std::filesystem::path> folder_of(const std::string&) override { return std::nullopt; }
  std::string read_meta(const std::filesystem::path&) override { return "null"; }
  result<app::MixedAudio> mix(const std::filesystem::path&, const std::string&) override { return fail("нет"); }
};

TEST(MeetingsPage, ReadyFillsThePageAndTheClipboardLinkJoins) {
  // The clipboard is the display's: on the display the tests share, another
  // test's link could be the one offered.
  if (const auto failure = testing::private_display().start()) GTEST_SKIP() << *failure;
  testing::SignInWorld world;
  // An hour ahead of the clock, so the saved session does not expire during the test.
  const auto saved = token_with_exp(std::time(nullptr) + 3600);
  const json rooms = json::parse(R"({"rooms": [{"room": "own-1", "roomTitle": "Моя комната", "password": "pw"}]})");
  const json history = json::parse(R"({"meetings": [{"meetingId": "m1", "roomId": "r9", "meetingTitle": "Ретро",
                                                      "role": "OWNER"}]})");
  world.service().script({{"accept", {saved}}},
                         json::array({{{"method", "GET"}, {"path", "/user/info"},
                                       {"responses", {{{"json", {{"name", "Аня"}}}}}}},
                                      {{"method", "GET"}, {"path", "/room/owned"}, {"responses", {{{"json", rooms}}}}},
                                      {{"method", "GET"}, {"path", "/meeting-history"},
                                       {"responses", {{{"json", history}}}}}}));
  world.save_plaintext(api::session_json({saved, {}}));
  // The room registry is reached through free functions rather than through the app, so rooms left
  // by an earlier test would still be there.
  replace_rooms({});

  std::vector<app::CommandUrl> seen;
  std::vector<std::pair<api::RoomLink, std::string>> joins;
  std::mutex mutex;
  WindowActions actions;
  actions.join = [&](shell::App&, api::RoomLink link, std::string title) {
    std::lock_guard lock(mutex);
    joins.emplace_back(std::move(link), std::move(title));
  };
  app::Routes routes;
  // The URL is recorded before command() runs, so the page's "/seen-list" and "/seen-calendar" are
  // kept although they exist for this test alone.
  routes.meetings = [&](shell::App& app, const app::CommandUrl& url) {
    seen.push_back(url);
    command(app, url, actions);
  };
  // The pointer leads into the vector, and a later push_back can invalidate it. Callers therefore
  // look the path up anew instead of keeping the result.
  const auto find = [&](const std::string& path) -> const app::CommandUrl* {
    for (const auto& url : seen) {
      if (url.path == path) return &url;
    }
    return nullptr;
  };
  const auto joined = [&] {
    std::lock_guard lock(mutex);
    return joins.size();
  };
  // The link has no password but names a room of the served list, so the registry may complete it.
  const std::string link = world.origin() + "/own-1";

  shell::Handlers handlers;
  auto audio = std::make_shared<AnyRecordings>();
  handlers.on_command = [&](shell::App& app, const shell::PageCommand& c, shell::ReplyPtr reply) {
    return app::handle_page_command(app, routes, audio, c, reply);
  };
  const auto scenario = [&](shell::App& app) {
    // The clipboard is filled before open(), because the page's "/ready" is what triggers the
    // offer.
    app.write_clipboard("  " + link + "\n");
    open(app);
    // The list, the calendar and the join may arrive in any order, so the loop runs until all
    // three are there.
    EXPECT_TRUE(testing::pump_until([&] {
      return find("/seen-list") && find("/seen-calendar") && joined() == 1;
    }));
    if (const auto* list = find("/seen-list")) {
      const auto value = json::parse(list->param("value").value_or("null"));
      EXPECT_EQ(value["user"], "Аня");
      // The expected entries go through the same room() and meeting() conversions, so this checks
      // what survives the trip to the page and back, not the conversion itself.
      EXPECT_EQ(value["rooms"], json::array({room(rooms["rooms"][0])}));
      EXPECT_EQ(value["history"], json::array({meeting(history["meetings"][0])}));
    }
    if (const auto* calendar = find("/seen-calendar")) {
      const auto value = json::parse(calendar->param("value").value_or("null"));
      EXPECT_TRUE(value["error"].is_string()) << value;
      EXPECT_EQ(value["meetings"], json::array());
    }
    {
      std::lock_guard lock(mutex);
      if (!joins.empty()) {
        // The offer was the trimmed link; completed from the registry once
        // the list had come, or joined as it stands when it came first.
        EXPECT_EQ(joins[0].first.room, "own-1");
        EXPECT_EQ(joins[0].first.origin, world.origin());
      }
    }
    // One window, brought to the front again by a second open.
    open(app);
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{kWindowLabel});
  };
  const auto status = testing::run_shell_scenario(std::move(handlers), page_config(), scenario);
  // A shell that could not run has no exit status, so the result is checked before value() is
  // read.
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status.value(), 0);
}

}  // namespace
}  // namespace zelt::meetings
