// The call window in the real shell (under Xvfb): the join opens it with a
// fixture call page, the pushed states reach the page, the page's commands
// come back through the router's pair, a reused window takes the new
// meeting's title, mini mode moves and restores the real window, the share
// link goes through the real clipboard, and "/leave" destroys the window and
// stops the call.
#include "shell/gtk_shell.hpp"
#include "support/call_world.hpp"
#include "support/error_log_capture.hpp"
#include "support/join_world.hpp"
#include "support/main_loop.hpp"
#include "support/private_display.hpp"
#include "support/test_shell.hpp"
#include "zelt/api/room_link.hpp"
#include "zelt/app/page_commands.hpp"
#include "zelt/app/router.hpp"
#include "zelt/meetings/call_commands.hpp"
#include "zelt/meetings/join.hpp"
#include "zelt/meetings/mini.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zelt::testing::off_main;
using zelt::testing::pump_until;
namespace meetings = zelt::meetings;

constexpr const char* kPage = R"JS(
const send = (path, params) => window.kimur.invoke('kimur_cmd',
    {url: 'kimur-cmd://zelt-call' + path + '?' + new URLSearchParams(params)});
window.kimurZeltCall = (s) => send('/seen-state', {status: s.status, title: s.title});
window.kimurZeltMini = (on) => {
  // As the call page does: the mini window's size is asked for as soon as it is mini.
  if (on) send('/mini-size', {w: '380', h: '260'});
  send('/seen-mini', {on: String(on)});
};
window.kimurZeltChat = (list) => send('/seen-chat', {n: String(list.length)});
window.kimurZeltShared = (link, copied) => send('/seen-shared', {link, copied: String(copied)});
window.addEventListener('DOMContentLoaded', () => send('/ready', {}));
)JS";

zelt::shell::ShellSettings config() {
  auto config = zelt::testing::test_shell_settings("ru.kimur.zelt.test.call");
  config.assets.add_plain("/zelt-call.html",
                          "<!doctype html><meta charset=\"utf-8\"><script src=\"/zelt-call-test.js\"></script><p>call</p>");
  config.assets.add_plain("/zelt-call-test.js", kPage);
  return config;
}

struct NoAudio : zelt::app::RecordingAudio {
  std::optional<std::filesystem::path> folder_of(const std::string&) override { return std::nullopt; }
  std::string read_meta(const std::filesystem::path&) override { return "null"; }
  zelt::result<zelt::app::MixedAudio> mix(const std::filesystem::path&, const std::string&) override {
    return zelt::fail("нет");
  }
};

// The recorded page commands of the call window.
struct Seen {
  std::vector<zelt::app::CommandUrl> urls;
  bool has(const std::string& path, const std::string& key, const std::string& value) const {
    for (const auto& url : urls) {
      if (url.path == path && url.param(key) == value) return true;
    }
    return false;
  }
  size_t count(const std::string& path, const std::string& key, const std::string& value) const {
    size_t n = 0;
    for (const auto& url : urls) n += url.path == path && url.param(key) == value;
    return n;
  }
};

// Runs the real shell with the router's pair for the call window; the
// scenario runs as the start-up hook, after which the shell ends.
void run_call_window(Seen& seen, const std::function<void(zelt::shell::App&)>& scenario) {
  zelt::shell::Handlers handlers;
  handlers.on_command = [&, audio = std::make_shared<NoAudio>()](zelt::shell::App& app,
                                                                  const zelt::shell::PageCommand& command,
                                                                  zelt::shell::ReplyPtr reply) {
    zelt::app::Routes routes;
    routes.call = [&](zelt::shell::App& a, const zelt::app::CommandUrl& url) {
      seen.urls.push_back(url);
      meetings::call_command(a, url);
    };
    return zelt::app::handle_page_command(app, routes, audio, command, reply);
  };
  auto status = zelt::testing::run_shell_scenario(std::move(handlers), config(), scenario);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status.value(), 0);
}

TEST(CallWindow, JoinPushMiniModeAndLeaveInTheRealShell) {
  // The share link goes through the display's clipboard, which no other test
  // may touch meanwhile.
  if (const auto failure = zelt::testing::private_display().start()) GTEST_SKIP() << *failure;
  zelt::testing::ErrorLogCapture log;
  zelt::testing::JoinWorld w;
  Seen seen;
  run_call_window(seen, [&](zelt::shell::App& app) {
    meetings::join(app, w.link("room-1", "pw"), "Звонок");
    EXPECT_TRUE(app.has_window("zelt-call"));
    EXPECT_TRUE(pump_until([&] { return seen.has("/seen-state", "status", "В встрече"); }));

    const auto normal = off_main([&] { return app.window_frame("zelt-call"); });
    const auto monitor = off_main([&] { return app.window_monitor("zelt-call"); });
    EXPECT_TRUE(normal && monitor);
    if (normal && monitor) {
      // Entering mini mode: the page hears of it and the window sits in the corner.
      app.eval("zelt-call", "send('/mini', {on: '1'})");
      EXPECT_TRUE(pump_until([&] { return seen.has("/seen-mini", "on", "true"); }));
      EXPECT_TRUE(meetings::in_mini());
      const auto corner = meetings::mini_geometry::corner(
          {monitor->area.x, monitor->area.y, monitor->area.width, monitor->area.height}, monitor->scale);
      std::optional<zelt::shell::Frame> mini;
      pump_until([&] {
        mini = off_main([&] { return app.window_frame("zelt-call"); });
        return mini && mini->x == corner.x && mini->y == corner.y && mini->width == 380;
      }, 10s);
      EXPECT_EQ(mini, (zelt::shell::Frame{corner.x, corner.y, 380, 260}));

      // Leaving it through show_call restores the frame.
      EXPECT_TRUE(meetings::show_call(app));
      EXPECT_TRUE(pump_until([&] { return seen.has("/seen-mini", "on", "false"); }));
      std::optional<zelt::shell::Frame> back;
      pump_until([&] {
        back = off_main([&] { return app.window_frame("zelt-call"); });
        return back && *back == *normal;
      }, 10s);
      EXPECT_EQ(back, normal);
    }

    // "/share-link" through the desktop's clipboard: confirmed by reading it back.
    const std::string link = zelt::api::share_url(w.sign_in.origin(), "room-1", std::string("pw"));
    app.eval("zelt-call", "send('/share-link', {})");
    EXPECT_TRUE(pump_until([&] { return seen.has("/seen-shared", "copied", "true"); }));
    EXPECT_TRUE(seen.has("/seen-shared", "link", link));
    std::optional<std::optional<std::string>> held;
    app.read_clipboard([&](std::optional<std::string> text) { held = std::move(text); });
    EXPECT_TRUE(pump_until([&] { return held.has_value(); }));
    EXPECT_EQ(held.value_or(std::nullopt), link);

    // "/leave": the call stops and the window goes.
    const auto call = meetings::current_call();
    EXPECT_TRUE(call);
    app.eval("zelt-call", "send('/leave', {})");
    EXPECT_TRUE(pump_until([&] { return !app.has_window("zelt-call"); }));
    if (call) {
      EXPECT_TRUE(call->stop()->get());
    }
    EXPECT_FALSE(meetings::current_call());
    // The pump notices at its next cycle that its call left the slot; the
    // shell it pushes to must outlive it.
    EXPECT_TRUE(pump_until([&] { return meetings::running_joins() == 0; }));
  });
}

// The call window is reused by the next join and is then titled by the new
// meeting, as the page is ("Встреча" for a meeting without a title).
TEST(CallWindow, ReusedWindowIsTitledByTheNewMeeting) {
  zelt::testing::ErrorLogCapture log;
  zelt::testing::JoinWorld w;
  Seen seen;
  run_call_window(seen, [&](zelt::shell::App& app) {
    const auto titled = [](const std::string& title) { return zelt::testing::toplevel_titled(title) != nullptr; };
    meetings::join(app, w.link("room-1", "pw"), "Звонок");
    EXPECT_TRUE(pump_until([&] { return seen.has("/seen-state", "title", "Звонок"); }));
    EXPECT_TRUE(titled("Звонок"));
    void* const window = zelt::testing::toplevel_titled("Звонок");

    struct Case {
      const char* room;
      const char* title;
      const char* window_title;
    };
    for (const Case& c : {Case{"room-2", "Планёрка", "Планёрка"}, Case{"room-3", "", "Встреча"}}) {
      SCOPED_TRACE(c.room);
      meetings::join(app, w.link(c.room, "pw"), c.title);
      EXPECT_TRUE(pump_until([&] { return seen.has("/seen-state", "title", c.title); }));
      EXPECT_TRUE(pump_until([&] { return titled(c.window_title); }));
      EXPECT_EQ(zelt::testing::toplevel_titled(c.window_title), window);
      EXPECT_FALSE(titled("Звонок"));
    }
    app.eval("zelt-call", "send('/leave', {})");
    EXPECT_TRUE(pump_until([&] { return !app.has_window("zelt-call"); }));
    EXPECT_TRUE(pump_until([&] { return meetings::running_joins() == 0; }));
  });
}

// Under a window manager that draws frames: the mini window lands in its
// corner, a margin from the monitor's edges, at every entry, whether the
// page asks for it, the live window is minimised or it is covered; the page
// hears of mini mode only once the window stands there, so that the size it
// then asks for keeps it there. Its expand button gives the window back at
// its old place and size, cycle after cycle.
TEST(CallWindow, MiniModeLandsInItsCornerAndGivesTheFramedWindowBackExactly) {
  if (const auto failure = zelt::testing::private_display().start()) GTEST_SKIP() << *failure;
  zelt::testing::ErrorLogCapture log;
  zelt::testing::JoinWorld w;
  Seen seen;
  run_call_window(seen, [&](zelt::shell::App& app) {
    meetings::join(app, w.link("room-1", "pw"), "Звонок");
    GtkWidget* cover = nullptr;
    [&] {
      ASSERT_TRUE(pump_until([&] { return seen.has("/seen-state", "status", "В встрече"); }));
      const auto frame = [&] { return off_main([&] { return app.window_frame("zelt-call"); }); };
      const auto inner = [&] { return off_main([&] { return app.window_inner_size("zelt-call"); }); };
      std::optional<zelt::shell::Frame> normal;
      ASSERT_TRUE(pump_until([&] {
        normal = frame();
        const auto size = inner();
        return normal && size && normal->height > size->height;
      }, 10s));
      auto* window = static_cast<GtkWindow*>(zelt::testing::toplevel_titled("Звонок"));
      ASSERT_TRUE(window);
      const auto monitor = off_main([&] { return app.window_monitor("zelt-call"); });
      ASSERT_TRUE(monitor);
      const auto at = meetings::mini_geometry::corner(
          {monitor->area.x, monitor->area.y, monitor->area.width, monitor->area.height}, monitor->scale);
      ASSERT_EQ(at.x + 380 + 16, monitor->area.x + monitor->area.width);
      const std::optional<zelt::shell::Frame> corner = zelt::shell::Frame{at.x, at.y, 380, 260};

      enum class Way { Page, Minimised, Covered };
      const auto enter = [&](Way way) {
        switch (way) {
          case Way::Page:
            app.eval("zelt-call", "send('/mini', {on: '1'})");
            break;
          case Way::Minimised:
            gtk_window_iconify(window);
            break;
          case Way::Covered:
            // A borderless window over the whole monitor.
            if (!cover) {
              cover = gtk_window_new(GTK_WINDOW_TOPLEVEL);
              gtk_window_set_decorated(GTK_WINDOW(cover), FALSE);
              gtk_window_set_default_size(GTK_WINDOW(cover), monitor->area.width, monitor->area.height);
              gtk_window_move(GTK_WINDOW(cover), monitor->area.x, monitor->area.y);
              gtk_widget_show(cover);
            }
            gtk_window_present(GTK_WINDOW(cover));
            break;
        }
      };
      const Way ways[] = {Way::Minimised, Way::Page, Way::Covered, Way::Minimised,
                          Way::Covered, Way::Page, Way::Minimised};
      size_t cycle = 0;
      for (const Way way : ways) {
        ++cycle;
        SCOPED_TRACE("entry " + std::to_string(cycle));
        enter(way);
        ASSERT_TRUE(pump_until([&] { return seen.count("/seen-mini", "on", "true") == cycle; }, 20s));
        // When the page hears of it, the window stands in its corner at its size.
        const auto told = frame();
        const auto size = inner();
        ASSERT_TRUE(told && size);
        EXPECT_EQ(std::make_pair(told->x, told->y), std::make_pair(at.x, at.y));
        EXPECT_EQ(std::make_pair(size->width, size->height), std::make_pair(380, 260));
        // And stays there, without the window manager's frame, after the
        // page's request for its size.
        std::optional<zelt::shell::Frame> mini;
        pump_until([&] { return (mini = frame()) == corner; }, 10s);
        EXPECT_EQ(mini, corner);

        app.eval("zelt-call", "send('/mini', {on: '0'})");
        ASSERT_TRUE(pump_until([&] { return seen.count("/seen-mini", "on", "false") == cycle; }, 10s));
        std::optional<zelt::shell::Frame> back;
        pump_until([&] { return (back = frame()) == normal; }, 10s);
        ASSERT_EQ(back, normal);
      }
    }();
    if (cover) gtk_widget_destroy(cover);
    app.eval("zelt-call", "send('/leave', {})");
    EXPECT_TRUE(pump_until([&] { return !app.has_window("zelt-call"); }));
    EXPECT_TRUE(pump_until([&] { return meetings::running_joins() == 0; }));
  });
}

}  // namespace
