// The agenda in the real shell on a display of the test's own with a window
// manager but no status-area host: the item is made without failing or
// hanging, its menu lists the day's meetings, and the meeting that began
// raises the alert window, a small borderless card above the other windows
// on every workspace in the primary monitor's top right corner, whose
// buttons join the meeting or close the card.
#include "shell/gtk_shell.hpp"
#include "zelt/agenda/agenda.hpp"
#include "zelt/agenda/alert.hpp"
#include "zelt/app/page_commands.hpp"
#include "zelt/app/router.hpp"

#include "support/error_log_capture.hpp"
#include "support/main_loop.hpp"
#include "support/private_display.hpp"
#include "support/test_shell.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zelt::testing::off_main;
using zelt::testing::pump_until;
namespace agenda = zelt::agenda;

struct NoAudio : zelt::app::RecordingAudio {
  std::optional<std::filesystem::path> folder_of(const std::string&) override { return std::nullopt; }
  std::string read_meta(const std::filesystem::path&) override { return "null"; }
  zelt::result<zelt::app::MixedAudio> mix(const std::filesystem::path&, const std::string&) override {
    return zelt::fail("нет");
  }
};

GtkWindow* toplevel_titled(const std::string& title) {
  return GTK_WINDOW(zelt::testing::toplevel_titled(title));
}

// The value of a script in the alert's page, as JSON text.
std::string query(zelt::shell::App& app, const std::string& script) {
  std::optional<zelt::shell::PageValue> value;
  zelt::shell::query_page(app, agenda::kAlertLabel, script, [&](zelt::shell::PageValue v) { value = std::move(v); });
  if (!pump_until([&] { return value.has_value(); }, 10s)) return "<no answer>";
  return value->ok ? value->text : "<error>";
}

bool has_item(const std::vector<zelt::shell::MenuItem>& menu, const std::string& id, const std::string& text) {
  for (const auto& item : menu) {
    if (item.id == id && item.text == text) return true;
  }
  return false;
}

TEST(AlertWindow, AgendaItemAndAlertInTheRealShell) {
  if (const auto failure = zelt::testing::private_display().start()) GTEST_SKIP() << *failure;
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  zelt::testing::ErrorLogCapture log;
  constexpr int64_t k10 = 1'772'359'200'000;  // 2026-03-01T10:00:00Z
  std::mutex mutex;
  std::vector<std::string> joined;
  const auto joined_now = [&] {
    std::lock_guard lock(mutex);
    return joined;
  };

  agenda::Hooks hooks = agenda::hooks();
  hooks.now = [] { return k10 + 2 * 60'000; };
  hooks.calendar = [](double, double) -> boost::asio::awaitable<json> {
    co_return json::parse(R"({"meetings": [
      {"id": "g1", "subject": "План & ход", "start": "2026-03-01T10:00:00Z", "end": "2026-03-01T11:00:00Z",
       "zelt": "zelt://join?roomId=room-g1"},
      {"id": "g2", "subject": "Обзор", "start": "2026-03-01T12:00:00Z", "end": "2026-03-01T12:30:00Z"}]})");
  };
  hooks.join_room = [&](zelt::shell::App&, zelt::api::RoomLink link) {
    std::lock_guard lock(mutex);
    joined.push_back(link.room);
  };
  hooks.turns = 1;
  agenda::set_hooks(hooks);

  zelt::shell::Handlers handlers;
  handlers.on_command = [audio = std::make_shared<NoAudio>()](zelt::shell::App& app,
                                                               const zelt::shell::PageCommand& command,
                                                               zelt::shell::ReplyPtr reply) {
    zelt::app::Routes routes;
    routes.alert = [](zelt::shell::App& a, const zelt::app::CommandUrl& url) { agenda::alert_command(a, url); };
    return zelt::app::handle_page_command(app, routes, audio, command, reply);
  };
  // As embedded in the portal: closing the last window does not quit.
  handlers.on_run = [](zelt::shell::App&, zelt::shell::RunEvent& event) {
    if (event.kind == zelt::shell::RunEventKind::ExitRequested && !event.exit_code) event.prevent_exit = true;
  };
  const auto scenario = [&](zelt::shell::App& app) {
    agenda::start(app);
    EXPECT_TRUE(app.has_tray(agenda::kTrayId));
    EXPECT_FALSE(log.contains("значок встреч"));

    // The loop's first turn: the menu of the day and the alert.
    EXPECT_TRUE(pump_until([&] { return app.has_window(agenda::kAlertLabel); }, 30s));
    const auto menu = zelt::shell::tray_menu(app, agenda::kTrayId);
    EXPECT_TRUE(has_item(menu, "agenda-now-0", "●  Сейчас · 10:00–11:00  План & ход"));
    EXPECT_TRUE(has_item(menu, "agenda-join-now-0", "      Присоединиться"));
    EXPECT_TRUE(has_item(menu, "agenda-join-0", "12:00–12:30  Обзор"));
    EXPECT_EQ(zelt::shell::tray_title(app, agenda::kTrayId), "●");

    // The card: its flags, its size and its place.
    GtkWindow* card = nullptr;
    EXPECT_TRUE(pump_until([&] { return (card = toplevel_titled("Встреча началась")) != nullptr; }, 10s));
    if (card) {
      EXPECT_FALSE(gtk_window_get_decorated(card));
      EXPECT_FALSE(gtk_window_get_resizable(card));
      EXPECT_FALSE(gtk_window_get_accept_focus(card));
      EXPECT_FALSE(gtk_window_get_focus_on_map(card));
      // The window manager has put it above the others and on every workspace.
      EXPECT_TRUE(pump_until([&] {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(card));
        const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
        return (state & GDK_WINDOW_STATE_ABOVE) && (state & GDK_WINDOW_STATE_STICKY);
      }, 10s));
      EXPECT_FALSE(gtk_window_is_active(card));
    }
    const auto primary = off_main([&] { return app.primary_monitor(); });
    std::optional<zelt::shell::Frame> frame;
    pump_until([&] {
      frame = off_main([&] { return app.window_frame(agenda::kAlertLabel); });
      return frame && frame->width == 360 && frame->height == 118 &&
             (!primary || frame->x == agenda::alert_position(*primary).x);
    }, 10s);
    EXPECT_TRUE(frame);
    if (frame) {
      EXPECT_EQ(frame->width, 360);
      EXPECT_EQ(frame->height, 118);
    }
    if (frame && primary) {
      EXPECT_EQ(frame->x, agenda::alert_position(*primary).x);
      EXPECT_EQ(frame->y, agenda::alert_position(*primary).y);
    }

    // The page shows the subject unchanged and the time.
    EXPECT_TRUE(pump_until([&] {
      return query(app, "document.getElementById('subject').textContent") == "\"План & ход\"";
    }, 20s));
    EXPECT_EQ(query(app, "document.getElementById('label').textContent"), "\"Встреча началась · 10:00–11:00\"");

    // "Присоединиться" joins the meeting and closes the card.
    app.eval(agenda::kAlertLabel, "document.getElementById('join').click()");
    EXPECT_TRUE(pump_until([&] { return !joined_now().empty() && !app.has_window(agenda::kAlertLabel); }, 10s));
    EXPECT_EQ(joined_now(), std::vector<std::string>{"room-g1"});

    // A second alert, closed with "Позже": nothing joined, nothing pending.
    std::thread([&app] { agenda::show_alert(app, "subject=Ещё&when=12%3A00"); }).join();
    agenda::set_pending_alert(std::make_pair(std::string("zelt://join?roomId=room-x"), std::string("Ещё")));
    EXPECT_TRUE(pump_until([&] {
      return app.has_window(agenda::kAlertLabel) &&
             query(app, "document.getElementById('subject').textContent") == "\"Ещё\"";
    }, 20s));
    app.eval(agenda::kAlertLabel, "document.getElementById('later').click()");
    EXPECT_TRUE(pump_until([&] { return !app.has_window(agenda::kAlertLabel); }, 10s));
    EXPECT_EQ(agenda::take_pending_alert(), std::nullopt);
    EXPECT_EQ(joined_now().size(), 1u);
  };

  auto status = zelt::testing::run_shell_scenario(
      std::move(handlers), zelt::testing::test_shell_settings("ru.kimur.zelt.test.agenda"), scenario);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status.value(), 0);
}

}  // namespace
