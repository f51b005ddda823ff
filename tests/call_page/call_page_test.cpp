// The call page in a real GTK window with a real web view (run under Xvfb):
// loaded from the embedded pages through the page scheme, it takes a call
// state through the page-callback path and reports its tiles back through
// the page command and the router, as the call window does; and it draws
// emoji in colour and long names with an ellipsis in WebKitGTK itself.
#include "shell/gtk_shell.hpp"
#include "zelt/app/callbacks.hpp"
#include "zelt/app/page_commands.hpp"
#include "zelt/app/router.hpp"
#include "zelt/call/snapshot.hpp"

#include "support/error_log_capture.hpp"
#include "support/main_loop.hpp"
#include "support/test_shell.hpp"

#include <cairo.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using zelt::app::CommandUrl;
using zelt::shell::App;
using zelt::testing::pump_until;

// No recording audio is asked for in these tests.
struct NoAudio : zelt::app::RecordingAudio {
  std::optional<std::filesystem::path> folder_of(const std::string&) override { return std::nullopt; }
  std::string read_meta(const std::filesystem::path&) override { return "null"; }
  zelt::result<zelt::app::MixedAudio> mix(const std::filesystem::path&, const std::string&) override {
    return zelt::app::MixedAudio{};
  }
};

// The value of a script in the page, as JSON text.
std::string query(App& app, const std::string& script) {
  std::optional<zelt::shell::PageValue> value;
  zelt::shell::query_page(app, "zelt-call", script, [&](zelt::shell::PageValue v) { value = std::move(v); });
  if (!pump_until([&] { return value.has_value(); })) return "<no answer>";
  return value->ok ? value->text : "<error: " + value->text + ">";
}

json call_state() {
  json me = {{"identity", "me-1"}, {"name", "Анна Петрова"}, {"mic", true}, {"camera", false},
             {"cameraAvailable", true}, {"screenAvailable", true}, {"hand", false}, {"sharing", false},
             {"video", nullptr}, {"videoAspect", 16.0 / 9}, {"level", 0}, {"reaction", nullptr}};
  json other = {{"id", "PA_1"}, {"identity", "user-1"}, {"name", "Иван <b>"}, {"muted", false},
                {"receiving", true}, {"level", 0}, {"speaking", false}, {"volume", 1}, {"camera", true},
                {"screen", false}, {"hand", false}, {"reaction", nullptr}, {"video", "TR_cam1"},
                {"videoAspect", 1.333}, {"screenVideo", nullptr}};
  return {{"chatVersion", 0}, {"error", nullptr}, {"folder", nullptr}, {"lobby", json::array()},
          {"lobbyEnabled", false}, {"me", me}, {"meetingVolume", 1}, {"nativeVideo", true}, {"notice", nullptr},
          {"participants", json::array({other})},
          {"permissions", {{"kick", false}, {"lobby", false}, {"mute", false}, {"stop", false}}},
          {"startedAt", 0}, {"status", "В встрече"}, {"title", "Планёрка"}, {"videoSocket", nullptr},
          {"webinar", nullptr}};
}

// The call window as the join opens it.
void open_call_window(App& app) {
  zelt::shell::WindowOptions window;
  window.label = "zelt-call";
  window.page = "zelt-call.html";
  window.title = "Встреча";
  window.size = {1040, 700};
  window.min_size = zelt::shell::Size{520, 400};
  EXPECT_TRUE(app.open_window(window));
}

// Runs the scenario inside the shell's loop on the embedded pages; it returns
// early on a fatal failure, and the shell is asked to exit either way.
void run_scenario(zelt::shell::Handlers handlers, const std::function<void(App&)>& scenario) {
  auto status = zelt::testing::run_shell_scenario(std::move(handlers),
                                                  zelt::testing::test_shell_settings("ru.kimur.zelt.test"), scenario);
  ASSERT_TRUE(status) << (status ? "" : status.error());
  EXPECT_EQ(status.value(), 0);
}

TEST(CallPage, StateInLayoutReportOutThroughTheRealBridge) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under xvfb-run)";
  zelt::testing::ErrorLogCapture log;
  zelt::testing::ScopedEnv cache{"XDG_CACHE_HOME", (log.home().path() / "cache").c_str()};
  zelt::testing::ScopedEnv data{"XDG_DATA_HOME", (log.home().path() / "data").c_str()};

  // Until the call window's own handler is wired, a recording handler stands
  // in for it behind the real router.
  std::vector<CommandUrl> calls;
  zelt::app::Routes routes;
  routes.call = [&](App&, const CommandUrl& url) { calls.push_back(url); };
  const auto find_all = [&](const std::string& path) {
    std::vector<const CommandUrl*> found;
    for (const auto& url : calls) {
      if (url.path == path) found.push_back(&url);
    }
    return found;
  };
  const auto audio = std::make_shared<NoAudio>();

  zelt::shell::Handlers handlers;
  handlers.on_command = [&](App& app, const zelt::shell::PageCommand& c, zelt::shell::ReplyPtr reply) {
    return zelt::app::handle_page_command(app, routes, audio, c, reply);
  };
  const auto scenario = [&](App& app) {
    open_call_window(app);

    // At load the page says it is ready and sends its auto-mini setting.
    EXPECT_TRUE(pump_until([&] { return !find_all("/auto-mini").empty(); }));
    EXPECT_EQ(find_all("/ready").size(), 1u);
    EXPECT_EQ(find_all("/auto-mini").at(0)->param("on"), "1");

    zelt::app::page_callback(app, "zelt-call", "kimurZeltCall", {call_state()});
    EXPECT_TRUE(pump_until([&] { return !find_all("/layout").empty(); }));
    const auto reports = find_all("/layout");
    const json tiles = json::parse(reports.back()->param("tiles").value_or("null"), nullptr, false);
    ASSERT_TRUE(tiles.is_array());
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(tiles[0]["id"], "TR_cam1");
    EXPECT_GT(tiles[0]["w"].get<int>(), 40);
    EXPECT_GT(tiles[0]["h"].get<int>(), 40);
    EXPECT_EQ(tiles[0]["fit"], "cover");
    EXPECT_EQ(tiles[0]["top"], 0);
    const double vh = std::stod(reports.back()->param("vh").value_or("0"));
    EXPECT_GT(vh, 300);

    // The page drew the state: its title, and the name as text.
    EXPECT_EQ(query(app, "document.title"), "\"Планёрка\"");
    EXPECT_EQ(query(app, "document.querySelector('#grid .tile .name').textContent"), "\"Иван <b>\"");
    EXPECT_EQ(query(app, "document.querySelectorAll('#grid b').length"), "0");

    // A person who loses the video is reported once with zero size.
    json without = call_state();
    without["participants"][0]["video"] = nullptr;
    zelt::app::page_callback(app, "zelt-call", "kimurZeltCall", {without});
    EXPECT_TRUE(pump_until([&] { return find_all("/layout").size() > reports.size(); }));
    const json gone = json::parse(find_all("/layout").back()->param("tiles").value_or("null"), nullptr, false);
    EXPECT_EQ(gone, json::parse(R"([{"id":"TR_cam1","x":0,"y":0,"w":0,"h":0,"r":0,"fit":"cover"}])"));

    // The call's own state after a camera that could not start, with none
    // listed any more: the page tells why and shows the camera unavailable.
    zelt::call::State failed;
    failed.name = "Анна Петрова";
    failed.identity = "me-1";
    failed.status = "В встрече";
    failed.no_camera = true;
    failed.error_note("Не удалось включить камеру: она не подключена, занята другой программой или к ней нет доступа");
    const json snapshot = zelt::call::snapshot_of(
        failed, [](const std::string&) -> std::optional<double> { return std::nullopt; }, 0);
    zelt::app::page_callback(app, "zelt-call", "kimurZeltCall", {snapshot});
    EXPECT_TRUE(pump_until([&] {
      return query(app, "document.getElementById('notice').textContent") ==
             "\"Не удалось включить камеру: она не подключена, занята другой программой или к ней нет доступа\"";
    }, std::chrono::seconds(10)));
    EXPECT_EQ(query(app, "document.getElementById('camera').disabled"), "true");
    EXPECT_EQ(query(app, "document.getElementById('camera').title"), "\"Камера недоступна\"");
  };
  run_scenario(std::move(handlers), scenario);
  EXPECT_FALSE(log.contains("отклонена"));
}

// A picture of what the web view shows now, as WebKitGTK draws it.
struct Snapshot {
  cairo_surface_t* surface = nullptr;
  Snapshot() = default;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() {
    if (surface) cairo_surface_destroy(surface);
  }
};

void take_snapshot(App& app, const std::string& label, Snapshot& out) {
  bool done = false;
  struct Wait {
    Snapshot* out;
    bool* done;
  };
  app.with_native_view(label, [&](void* view) {
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* wait = static_cast<Wait*>(data);
          wait->out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          *wait->done = true;
          delete wait;
        },
        new Wait{&out, &done});
  });
  pump_until([&] { return done; });
}

// Pixels of a strongly coloured hue inside a rectangle of the picture: an
// emoji drawn in outline (the text colour) has none, a colour emoji many.
int coloured_pixels(const Snapshot& shot, const json& rect) {
  if (!shot.surface || !rect.is_object()) return -1;
  cairo_surface_flush(shot.surface);
  const int width = cairo_image_surface_get_width(shot.surface);
  const int height = cairo_image_surface_get_height(shot.surface);
  const int stride = cairo_image_surface_get_stride(shot.surface);
  const unsigned char* data = cairo_image_surface_get_data(shot.surface);
  int count = 0;
  for (int y = std::max(0, rect["y"].get<int>()); y < std::min(height, rect["y"].get<int>() + rect["h"].get<int>()); ++y) {
    for (int x = std::max(0, rect["x"].get<int>()); x < std::min(width, rect["x"].get<int>() + rect["w"].get<int>());
         ++x) {
      // Cairo's ARGB32 in native byte order: blue, green, red, alpha on this machine.
      const unsigned char* px = data + y * stride + x * 4;
      const int hi = std::max({px[0], px[1], px[2]});
      const int lo = std::min({px[0], px[1], px[2]});
      if (hi - lo > 80) ++count;
    }
  }
  return count;
}

TEST(CallPage, EmojiInColourAndLongNamesWithAnEllipsisInWebKitGtk) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under xvfb-run)";
  zelt::testing::ErrorLogCapture log;
  zelt::testing::ScopedEnv cache{"XDG_CACHE_HOME", (log.home().path() / "cache").c_str()};
  zelt::testing::ScopedEnv data{"XDG_DATA_HOME", (log.home().path() / "data").c_str()};
  bool ready = false;
  zelt::app::Routes routes;
  routes.call = [&](App&, const CommandUrl& url) { ready = ready || url.path == "/auto-mini"; };
  const auto audio = std::make_shared<NoAudio>();
  zelt::shell::Handlers handlers;
  handlers.on_command = [&](App& app, const zelt::shell::PageCommand& c, zelt::shell::ReplyPtr reply) {
    return zelt::app::handle_page_command(app, routes, audio, c, reply);
  };
  const std::string long_name = "Констанция Вольдемаровна Преображенская-Милославская";
  run_scenario(std::move(handlers), [&](App& app) {
    open_call_window(app);
    ASSERT_TRUE(pump_until([&] { return ready; }));
    json state = call_state();
    json other = state["participants"][0];
    other["video"] = nullptr;
    state["participants"] = json::array();
    for (int i = 1; i <= 3; ++i) {
      other["id"] = "PA_" + std::to_string(i);
      other["identity"] = "user-" + std::to_string(i);
      other["name"] = i == 2 ? long_name : "Участник " + std::to_string(i);
      state["participants"].push_back(other);
    }
    zelt::app::page_callback(app, "zelt-call", "kimurZeltCall", {state});

    // The reaction bar: the faces are drawn from the colour font.
    query(app, "document.getElementById('reactions').click(), 0");
    std::map<std::string, json> rects;
    for (const std::string title : {"Смешно", "Грустно", "Ужас"}) {
      rects[title] = json::parse(query(app, "(() => { const r = document.querySelector('#reactbar button[title=\"" +
                                                title + "\"]').getBoundingClientRect();"
                                                " return {x: Math.round(r.x), y: Math.round(r.y),"
                                                " w: Math.round(r.width), h: Math.round(r.height)}; })()"),
                                 nullptr, false);
    }
    // Fonts load and the bar is painted in frames of their own.
    Snapshot shot;
    for (int attempt = 0; attempt < 20; ++attempt) {
      Snapshot next;
      take_snapshot(app, "zelt-call", next);
      std::swap(shot.surface, next.surface);
      if (coloured_pixels(shot, rects["Ужас"]) > 30) break;
      zelt::testing::pump_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(shot.surface, nullptr);
    for (const auto& [title, rect] : rects) {
      EXPECT_GT(coloured_pixels(shot, rect), 30) << title << " " << rect.dump();
    }

    // The carousel: the long name ends with an ellipsis inside its tile.
    query(app, "document.querySelector('#layout-switch [data-layout=carousel]').click(), 0");
    const json names = json::parse(query(app, R"JS([...document.querySelectorAll('#carousel-ring > .tile')].map((tile) => {
        const label = tile.querySelector('.label');
        const name = label.querySelector('.name');
        return [name.textContent, getComputedStyle(name).textOverflow, name.scrollWidth > name.clientWidth,
                label.offsetLeft + label.offsetWidth <= tile.clientWidth];
      }))JS"), nullptr, false);
    EXPECT_EQ(names, json::parse(R"([["Участник 1", "ellipsis", false, true],
                                     [")" + long_name + R"(", "ellipsis", true, true],
                                     ["Участник 3", "ellipsis", false, true]])"));
  });
}

}  // namespace
