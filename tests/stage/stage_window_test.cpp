// The video stage and the window helpers in a real window of the shell, on
// a display of the test's own with openbox managing it: tiles drawn from NV12
// frames under a transparent page, checked in a screenshot pixel by pixel;
// the own camera's mirrored self view; the real call page over the stage,
// whose badges, names, frames and dialogs stay above the pictures whatever
// moves; the visibility watch, bringing to the front, the borderless look
// and moving it by its background.
#include "kimur_capture.h"
#include "kimur_capture_testing.hpp"
#include "kimur_video.h"
#include "kimur_window.h"
#include "shell/gtk_shell.hpp"
#include "video_stage.hpp"
#include "zelt/app/callbacks.hpp"
#include "zelt/app/page_commands.hpp"
#include "zelt/app/router.hpp"
#include "zelt/video/video.hpp"

#include "support/error_log_capture.hpp"
#include "support/main_loop.hpp"
#include "support/private_display.hpp"
#include "support/test_shell.hpp"
#include "support/x_input.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zelt::shell::App;
using zelt::testing::pump_for;
using zelt::testing::pump_until;

// The page lies over the stage: transparent but for one blue square.
// The program's own pages are there too, the call page among them.
zelt::shell::ShellSettings test_config() {
  auto config = zelt::testing::test_shell_settings("ru.kimur.zelt.stage-test");
  config.assets.add_plain("/stage.html",
                          "<!doctype html><meta charset=\"utf-8\"><body style=\"margin:0\">"
                          "<div style=\"position:fixed;left:20px;top:20px;width:50px;height:50px;"
                          "background:rgb(0,0,255)\"></div></body>");
  // A transparent page with one control that counts its clicks.
  config.assets.add_plain("/controls.html",
                          "<!doctype html><meta charset=\"utf-8\"><body style=\"margin:0\">"
                          "<button id=\"b\" style=\"position:fixed;left:20px;top:20px;width:120px;height:40px\">"
                          "Кнопка</button><script src=\"/controls.js\"></script></body>");
  config.assets.add_plain("/controls.js",
                          "window.clicks = 0;"
                          "document.getElementById('b').addEventListener('click', () => { window.clicks++; });");
  return config;
}

// Waits until the call window shows the test page, loaded (not the empty
// document a web view has before its first load).
// A page that was marked (window.old) is waited out.
bool page_ready(App& app) {
  std::optional<std::string> ready;
  return pump_until([&] {
    if (!ready || *ready != "true") {
      ready.reset();
      zelt::shell::query_page(app, "zelt-call",
                              "document.readyState == 'complete' && !!document.querySelector('body > *') && !window.old",
                              [&](zelt::shell::PageValue v) { ready = v.text; });
      pump_until([&] { return ready.has_value(); }, 2s);
    }
    return ready && *ready == "true";
  });
}

// Runs a shell whose start-up hook is the scenario; the scenario opens the
// call window and gets its native web view. The page's commands go to the routes.
void run_with_window(const std::function<void(App&, void* view)>& scenario, const char* page = "stage.html",
                     zelt::shell::Size size = {800, 600}, const zelt::app::Routes& routes = {}) {
  zelt::shell::Handlers handlers;
  handlers.on_command = [&](App& app, const zelt::shell::PageCommand& c, zelt::shell::ReplyPtr reply) {
    return zelt::app::handle_page_command(app, routes, nullptr, c, reply);
  };
  handlers.on_ready = [&](App& app) -> zelt::result<void> {
    zelt::shell::WindowOptions options;
    options.label = "zelt-call";
    options.page = page;
    options.title = "Встреча";
    options.size = size;
    EXPECT_TRUE(app.open_window(options).value());
    EXPECT_TRUE(page_ready(app));
    void* view = nullptr;
    app.with_native_view("zelt-call", [&](void* v) { view = v; });
    EXPECT_TRUE(pump_until([&] { return view != nullptr; }));
    if (view) scenario(app, view);
    app.request_exit(0);
    return zelt::ok();
  };
  auto status = zelt::testing::run_test_shell(std::move(handlers), test_config());
  EXPECT_TRUE(status) << (status ? "" : status.error());
}

class StageWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto failure = zelt::testing::private_display().start()) GTEST_SKIP() << *failure;
  }
  zelt::testing::ErrorLogCapture log;
  zelt::testing::ScopedEnv cache{"XDG_CACHE_HOME", (log.home().path() / "cache").c_str()};
  zelt::testing::ScopedEnv data{"XDG_DATA_HOME", (log.home().path() / "data").c_str()};
};

struct Yuv {
  std::uint8_t y, u, v;
};
constexpr Yuv kRed{81, 90, 240};
constexpr Yuv kGreen{145, 54, 34};
constexpr Yuv kWhite{235, 128, 128};

// One solid 64×36 frame for the tile, with strides wider than its rows.
void feed(const char* id, Yuv colour) {
  const int w = 64, h = 36, luma_stride = 80, chroma_stride = 72;
  std::vector<std::uint8_t> luma(luma_stride * h, colour.y);
  std::vector<std::uint8_t> chroma(chroma_stride * h / 2);
  for (std::size_t i = 0; i + 1 < chroma.size(); i += 2) {
    chroma[i] = colour.u;
    chroma[i + 1] = colour.v;
  }
  kimur_video_frame_nv12(id, w, h, luma.data(), luma_stride, chroma.data(), chroma_stride, 0);
}

struct Rgb {
  int r, g, b;
};

class Screen {
 public:
  explicit Screen(GdkPixbuf* pixbuf) : m_pixbuf(pixbuf) {}
  ~Screen() {
    if (m_pixbuf) g_object_unref(m_pixbuf);
  }
  bool ok() const { return m_pixbuf != nullptr; }
  Rgb at(int x, int y) const {
    const int channels = gdk_pixbuf_get_n_channels(m_pixbuf);
    const guchar* p = gdk_pixbuf_read_pixels(m_pixbuf) + y * gdk_pixbuf_get_rowstride(m_pixbuf) + x * channels;
    return {p[0], p[1], p[2]};
  }

 private:
  GdkPixbuf* m_pixbuf;
};

bool near(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 10 && std::abs(a.g - b.g) <= 10 && std::abs(a.b - b.b) <= 10; }

std::string text(Rgb c) {
  return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// A point of the stage and the colour expected there.
struct Probe {
  const char* what;
  int x, y;
  Rgb colour;
};

// What is wrong in a screenshot, given where the stage's top left corner lies on it.
using Findings = std::function<std::vector<std::string>(const Screen& screen, int ox, int oy)>;

// Takes screenshots until `hold` of them in a row show nothing wrong
// (drawing lags behind the calls), then reports what the last one showed wrong.
void expect_shown(const zelt::testing::TempDir& dir, const Findings& findings, int hold = 1) {
  GtkWidget* stage = kimur::video::current_stage();
  ASSERT_TRUE(stage);
  std::vector<std::string> wrong;
  for (int attempt = 0, good = 0; attempt < 40 + hold; ++attempt) {
    pump_for(100ms);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(stage), &ox, &oy);
    GtkAllocation area;
    gtk_widget_get_allocation(stage, &area);
    if (!gtk_widget_get_has_window(stage)) {
      ox += area.x;
      oy += area.y;
    }
    const auto png = dir / "screen.png";
    ASSERT_TRUE(zelt::testing::private_display().screenshot(png));
    Screen screen(gdk_pixbuf_new_from_file(png.c_str(), nullptr));
    ASSERT_TRUE(screen.ok());
    wrong = findings(screen, ox, oy);
    good = wrong.empty() ? good + 1 : 0;
    if (good == hold) return;
  }
  for (const auto& w : wrong) ADD_FAILURE() << w;
}

// Takes screenshots until every probe shows its colour.
void expect_screen(const zelt::testing::TempDir& dir, const std::vector<Probe>& probes) {
  expect_shown(dir, [&](const Screen& screen, int ox, int oy) {
    std::vector<std::string> wrong;
    for (const auto& p : probes) {
      const Rgb seen = screen.at(ox + p.x, oy + p.y);
      if (!near(seen, p.colour)) wrong.push_back(std::string(p.what) + ": " + text(seen) + " not " + text(p.colour));
    }
    return wrong;
  });
}

constexpr Rgb kStage{23, 24, 27};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kBlue{0, 0, 255};

TEST_F(StageWindows, TilesShowTheirFramesUnderTheTransparentPage) {
  run_with_window([&](App&, void* view) {
    // Before any tile is placed frames go nowhere.
    feed("a", kRed);
    ASSERT_EQ(kimur_video_attach(view, 23 / 255.0, 24 / 255.0, 27 / 255.0), 1);
    // The raised tile is placed first and still lies above the other.
    kimur_video_layout("top", 180, 150, 100, 80, 0, 2, 0, 1, 0, 0, nullptr);
    kimur_video_layout("a", 40, 40, 200, 150, 12, 0, 0, 1, 0, 0, nullptr);
    kimur_video_layout("b", 300, 200, 160, 120, 0, 1, 0, 1, 0, 0, nullptr);
    kimur_video_layout("bad", 500, 40, NAN, 100, 0, 0, 0, 1, 0, 0, nullptr);
    pump_for(50ms);
    feed("a", kRed);
    feed("b", kGreen);
    feed("top", kWhite);
    feed("bad", kWhite);
    expect_screen(log.home(), {
                                  {"tile a", 140, 115, {255, 0, 0}},
                                  {"rounded corner of a", 41, 186, kStage},
                                  {"page over tile a", 60, 60, kBlue},
                                  {"fitted tile b", 380, 260, {0, 255, 0}},
                                  {"letterbox of b", 380, 205, kBlack},
                                  {"raised tile over a", 220, 170, {255, 255, 255}},
                                  {"stage", 600, 400, kStage},
                                  {"tile with unusable geometry", 550, 90, kStage},
                              });
    // A zero size hides the tile and keeps it: a real size shows its picture again.
    kimur_video_layout("a", 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, nullptr);
    expect_screen(log.home(), {{"hidden tile a", 100, 100, kStage}, {"tile b", 380, 260, {0, 255, 0}}});
    kimur_video_layout("a", 40, 40, 200, 150, 0, 0, 0, 1, 0, 0, nullptr);
    expect_screen(log.home(), {{"tile a again", 100, 100, {255, 0, 0}}});
    // Removed tiles go; after clearing, frames for the old ids are dropped.
    kimur_video_remove("b");
    expect_screen(log.home(), {{"removed tile b", 380, 260, kStage}, {"tile a", 100, 100, {255, 0, 0}}});
    kimur_video_clear();
    feed("a", kGreen);
    expect_screen(log.home(), {{"cleared tile a", 100, 100, kStage}});
  });
}

TEST_F(StageWindows, TilesWaitForThePageToReportAndDrawAfterEachLoad) {
  run_with_window([&](App& app, void* view) {
    ASSERT_EQ(kimur_video_attach(view, 23 / 255.0, 24 / 255.0, 27 / 255.0), 1);
    kimur_video_layout("a", 100, 100, 200, 150, 0, 0, 0, 1, 0, 0, nullptr);
    pump_for(50ms);
    feed("a", kRed);
    expect_screen(log.home(), {{"tile a", 200, 175, {255, 0, 0}}});

    // The page loads again: its tiles hide, and stay hidden after the load
    // until the new page has reported where they go.
    auto* web_view = WEBKIT_WEB_VIEW(view);
    std::optional<std::string> marked;
    zelt::shell::query_page(app, "zelt-call", "window.old = true", [&](zelt::shell::PageValue v) { marked = v.text; });
    ASSERT_TRUE(pump_until([&] { return marked.has_value(); }));
    webkit_web_view_reload(web_view);
    ASSERT_TRUE(page_ready(app));
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(web_view); }));
    feed("a", kGreen);
    pump_for(500ms);
    expect_screen(log.home(), {{"tile a before the new page's report", 200, 175, kStage}});

    kimur_video_layout("a", 100, 100, 200, 150, 0, 0, 0, 1, 0, 0, nullptr);
    expect_screen(log.home(), {{"tile a after the report", 200, 175, {0, 255, 0}}});
  });
}

// The states the watch reported, in order.
std::vector<int32_t> g_states;
void record_state(int32_t state) { g_states.push_back(state); }

GtkWindow* window_of(void* view) { return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))); }

bool minimised(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

TEST_F(StageWindows, VisibilityIsReportedOnceItHoldsForSixTenthsOfASecond) {
  run_with_window([&](App&, void* view) {
    GtkWindow* window = window_of(view);
    g_states.clear();
    kimur_window_watch_visibility(view, &record_state);

    // Minimised: reported as 2, not before 0.6 s.
    const auto start = std::chrono::steady_clock::now();
    gtk_window_iconify(window);
    ASSERT_TRUE(pump_until([] { return !g_states.empty(); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
    EXPECT_EQ(g_states, (std::vector<int32_t>{2}));

    // Brought to the front only if hidden: it is, so it comes back.
    kimur_window_bring_front(view, true);
    ASSERT_TRUE(pump_until([&] { return !minimised(window); }, 10s));
    ASSERT_TRUE(pump_until([] { return g_states.size() >= 2; }, 10s));
    EXPECT_EQ(g_states.back(), 1);

    // Minimised and restored within 0.6 s: the minimise is never reported,
    // only the visible state it returned to.
    g_states.clear();
    gtk_window_iconify(window);
    ASSERT_TRUE(pump_until([&] { return minimised(window); }, 10s));
    gtk_window_deiconify(window);
    ASSERT_TRUE(pump_until([&] { return !minimised(window); }, 10s));
    pump_for(1500ms);
    EXPECT_EQ(g_states, (std::vector<int32_t>{1}));

    // Covered completely by another window: 0; uncovered: 1.
    g_states.clear();
    GtkWidget* cover = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(cover), 1280, 800);
    gtk_window_move(GTK_WINDOW(cover), 0, 0);
    gtk_widget_show(cover);
    EXPECT_TRUE(pump_until([] { return !g_states.empty() && g_states.back() == 0; }, 10s));
    gtk_widget_destroy(cover);
    EXPECT_TRUE(pump_until([] { return !g_states.empty() && g_states.back() == 1; }, 10s));
  });
}

TEST_F(StageWindows, TheOwnCameraIsMirroredAndItsTileClearedWhenItStops) {
  namespace hooks = kimur::capture::testing;
  // Colour bars from white on the left to blue on the right.
  hooks::use_cameras(std::vector<hooks::FakeCamera>{{"cam-bars", "Камера", "smpte"}});
  run_with_window([&](App&, void* view) {
    ASSERT_EQ(kimur_video_attach(view, 23 / 255.0, 24 / 255.0, 27 / 255.0), 1);
    kimur_video_layout("local-camera", 100, 100, 320, 180, 0, 0, 0, 1, 0, 0, nullptr);
    pump_for(50ms);
    kimur_camera_start([](const kimur_pixel_buffer*, int64_t) {}, [](int32_t) {});
    // The self view shows the user as a mirror does: blue on the left.
    expect_screen(log.home(), {
                                  {"left edge of the self view", 110, 130, {0, 0, 245}},
                                  {"right edge of the self view", 410, 130, {255, 255, 255}},
                              });
    // A camera switched off leaves no picture behind.
    kimur_camera_stop();
    expect_screen(log.home(), {
                                  {"left of the cleared tile", 110, 130, kBlack},
                                  {"middle of the cleared tile", 260, 190, kBlack},
                                  {"stage", 600, 400, kStage},
                              });
  });
  hooks::forget_camera();
  hooks::use_cameras(std::nullopt);
}

// Where the window's content lies on the screen.
std::pair<int, int> origin_of(GtkWindow* window) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &x, &y);
  return {x, y};
}

TEST_F(StageWindows, TheBorderlessWindowMovesByItsBackgroundAndNotByItsControls) {
  run_with_window(
      [&](App& app, void* view) {
        GtkWindow* window = window_of(view);
        gtk_window_move(window, 200, 100);
        kimur_window_chromeless(view, true);
        // The window manager has taken the frame away.
        ASSERT_TRUE(pump_until([&] {
          GdkRectangle frame;
          gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(window)), &frame);
          const auto [x, y] = origin_of(window);
          return frame.x == x && frame.y == y && x == 200 && y == 100;
        }, 10s));
        const auto clicks = [&] {
          std::optional<std::string> value;
          zelt::shell::query_page(app, "zelt-call", "window.clicks", [&](zelt::shell::PageValue v) { value = v.text; });
          pump_until([&] { return value.has_value(); });
          return value.value_or("");
        };
        zelt::testing::XInput pointer;

        // A drag on the background moves the window by the drag's distance.
        pointer.drag(200 + 400, 100 + 300, 60, 40);
        EXPECT_TRUE(pump_until([&] { return origin_of(window) == std::pair{260, 140}; }, 5s))
            << origin_of(window).first << ", " << origin_of(window).second;

        // A press and a small drag on the button is the button's click.
        pointer.drag(260 + 80, 140 + 40, 10, 5);
        pump_for(300ms);
        EXPECT_EQ(origin_of(window), (std::pair{260, 140}));
        EXPECT_EQ(clicks(), "1");

        // With the frame back, the background moves nothing.
        kimur_window_chromeless(view, false);
        pump_for(500ms);
        const auto framed = origin_of(window);
        pointer.drag(framed.first + 400, framed.second + 300, 60, 40);
        pump_for(300ms);
        EXPECT_EQ(origin_of(window), framed);
      },
      "controls.html");
}

TEST_F(StageWindows, BorderlessLookComesAndGoes) {
  run_with_window([&](App&, void* view) {
    GtkWindow* window = window_of(view);
    ASSERT_EQ(kimur_video_attach(view, 0, 0, 0), 1);
    EXPECT_TRUE(gtk_window_get_decorated(window));
    // The application's menu bar goes with the frame.
    const auto menu_bar = [&] {
      return GTK_IS_APPLICATION_WINDOW(window) &&
             gtk_application_window_get_show_menubar(GTK_APPLICATION_WINDOW(window));
    };
    EXPECT_TRUE(menu_bar());
    kimur_window_chromeless(view, true);
    EXPECT_FALSE(gtk_window_get_decorated(window));
    EXPECT_FALSE(menu_bar());
    kimur_window_chromeless(view, false);
    EXPECT_TRUE(gtk_window_get_decorated(window));
    EXPECT_TRUE(menu_bar());
    // A view in no window: nothing happens.
    GtkWidget* loose = gtk_label_new("");
    g_object_ref_sink(loose);
    kimur_window_chromeless(loose, true);
    kimur_window_bring_front(loose, false);
    EXPECT_EQ(kimur_video_attach(loose, 0, 0, 0), 0);
    g_object_unref(loose);
  });
}

// ---- The call page over the stage ----

using nlohmann::json;

// Four people with their cameras on (three tiles in a row, one below them),
// the first one speaking; the user's and the first one's hands raised or
// not; the user sharing or not. No start time: the page then has no clock
// ticking, and draws only when told.
json four_cameras(bool hands, bool sharing) {
  const auto person = [](const char* id, const char* name, const char* video, bool speaking, bool hand) {
    return json{{"id", id}, {"identity", std::string("user-") + id}, {"name", name}, {"muted", false},
                {"speaking", speaking}, {"level", speaking ? 0.5 : 0}, {"volume", 1}, {"camera", true},
                {"screen", false}, {"screenVideo", nullptr}, {"hand", hand}, {"reaction", nullptr},
                {"video", video}, {"videoAspect", 16.0 / 9}};
  };
  const json me = {{"identity", "me-1"}, {"name", "Анна Петрова"}, {"mic", true}, {"camera", false},
                   {"cameraAvailable", true}, {"screenAvailable", true}, {"hand", hands}, {"sharing", sharing},
                   {"video", nullptr}, {"level", 0}, {"reaction", nullptr}};
  return {{"title", "Планёрка"}, {"status", "В встрече"}, {"nativeVideo", true}, {"me", me},
          {"participants", json::array({person("PA_1", "Иван Сидоров", "TR_a", true, hands),
                                        person("PA_2", "Мария Котова", "TR_b", false, false),
                                        person("PA_3", "Олег Лунин", "TR_c", false, false),
                                        person("PA_4", "Вера Шубина", "TR_d", false, false)})},
          {"permissions", {{"kick", false}, {"lobby", false}, {"mute", false}, {"stop", false}}},
          {"lobby", json::array()}, {"lobbyEnabled", false}, {"meetingVolume", 1}};
}

// The value of a script in the call page, parsed; null when it gave none.
json page_value(App& app, const std::string& script) {
  std::optional<zelt::shell::PageValue> value;
  zelt::shell::query_page(app, "zelt-call", script, [&](zelt::shell::PageValue v) { value = std::move(v); });
  if (!pump_until([&] { return value.has_value(); }, 10s) || !value->ok) return nullptr;
  return json::parse(value->text, nullptr, false);
}

// Where the page draws over each video tile: the tile's box, its badges,
// its name label; [x, y, w, h] in the page's pixels.
constexpr char kTileParts[] = R"JS((() => {
  const box = (e) => { const r = e.getBoundingClientRect();
    return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; };
  return [...document.querySelectorAll('.tile.has-video')].map((t) => ({
    name: t.querySelector('.name').textContent, speaking: t.classList.contains('speaking'), tile: box(t),
    badges: [...t.querySelectorAll('.badge')].map(box), label: box(t.querySelector('.label')) }));
})())JS";

using Box = std::array<int, 4>;

// The tiles' picture: saturated red, which nothing the page draws is.
bool picture_red(Rgb c) { return c.r > 200 && c.g < 90 && c.b < 90; }

// Pixels of the picture seen inside the box (shrunk by the inset), as a finding.
std::optional<std::string> picture_inside(const Screen& screen, int ox, int oy, const std::string& what, Box b,
                                          int inset = 2) {
  int seen = 0;
  for (int y = b[1] + inset; y < b[1] + b[3] - inset; ++y) {
    for (int x = b[0] + inset; x < b[0] + b[2] - inset; ++x) seen += picture_red(screen.at(ox + x, oy + y)) ? 1 : 0;
  }
  if (seen == 0) return std::nullopt;
  return what + ": " + std::to_string(seen) + " pixels of the picture over it";
}

// The page's parts over the tiles are all on screen, above the pictures,
// and the pictures show around them.
Findings page_over_tiles(const std::string& when, const json& tiles) {
  return [when, tiles](const Screen& screen, int ox, int oy) {
    std::vector<std::string> wrong;
    const auto note = [&](std::optional<std::string> finding) {
      if (finding) wrong.push_back(when + ": " + *finding);
    };
    for (const auto& t : tiles) {
      const std::string name = t["name"];
      const Box tile = t["tile"];
      const Rgb middle = screen.at(ox + tile[0] + tile[2] / 2, oy + tile[1] + tile[3] / 2);
      if (!picture_red(middle)) wrong.push_back(when + ": " + name + ": no picture in the tile, " + text(middle));
      for (const Box badge : t["badges"]) note(picture_inside(screen, ox, oy, name + ": badge", badge));
      note(picture_inside(screen, ox, oy, name + ": name label", t["label"]));
      if (t["speaking"] == true) {
        // The frame's top edge, away from the rounded corners.
        const Box top{tile[0] + 16, tile[1], tile[2] - 32, 2};
        note(picture_inside(screen, ox, oy, name + ": top of the speaking frame", top, 0));
      }
    }
    return wrong;
  };
}

// Red frames for the tiles in turn, one every 8 ms, while it lives.
struct Streams {
  explicit Streams(std::vector<std::string> fed) : ids(std::move(fed)) {
    m_source = g_timeout_add(8, [](gpointer data) -> gboolean {
      auto* self = static_cast<Streams*>(data);
      if (!self->ids.empty()) feed(self->ids[self->m_next++ % self->ids.size()].c_str(), kRed);
      return G_SOURCE_CONTINUE;
    }, this);
  }
  ~Streams() { stop(); }
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;
  void stop() {
    if (m_source) g_source_remove(std::exchange(m_source, 0));
  }
  std::vector<std::string> ids;

 private:
  guint m_source = 0;
  std::size_t m_next = 0;
};

// Screenshots in a row that must show the page above the pictures: the
// stage redraws every tile many times meanwhile.
constexpr int kSettled = 4;

// Waits until the page has laid its tiles out anew and they have come to
// rest (tiles fly to their new places for a third of a second), with a
// report sent since; answers the page's parts over them.
json tiles_settled(App& app, const json& before, const int& reports, int reports_before) {
  json now, last;
  int still = 0;
  EXPECT_TRUE(pump_until([&] {
    pump_for(100ms);
    now = page_value(app, kTileParts);
    still = now == last ? still + 1 : 0;
    last = now;
    return now.is_array() && now.size() == 4 && now != before && reports > reports_before && still >= 5;
  }, 30s)) << now.dump();
  return now;
}

TEST_F(StageWindows, WhatTheCallPageDrawsOverTheTilesStaysAboveTheirPictures) {
  int reports = 0;
  zelt::app::Routes routes;
  routes.call = [&](App&, const zelt::app::CommandUrl& url) {
    if (url.path != "/layout") return;
    // As the call window does: the page's report places the stage's tiles.
    const json tiles = json::parse(url.param("tiles").value_or("null"), nullptr, false);
    zelt::video::layout(tiles, std::stod(url.param("vh").value_or("0")));
    ++reports;
  };
  run_with_window(
      [&](App& app, void* view) {
        ASSERT_EQ(kimur_video_attach(view, 23 / 255.0, 24 / 255.0, 27 / 255.0), 1);
        zelt::app::page_callback(app, "zelt-call", "kimurZeltCall", {four_cameras(false, false)});
        ASSERT_TRUE(pump_until([&] { return reports > 0; }, 20s));

        // The pictures keep coming, as from a call: each stream's frames in
        // their own time, every frame redrawing its tile alone.
        Streams frames({"TR_a", "TR_b", "TR_c", "TR_d"});
        json tiles = tiles_settled(app, nullptr, reports, 0);
        ASSERT_TRUE(tiles.is_array() && tiles.size() == 4) << tiles.dump();
        expect_shown(log.home(), page_over_tiles("in the grid", tiles), kSettled);

        // The reaction bar opens below the tiles: they move up.
        int before = reports;
        page_value(app, "document.getElementById('reactions').click(), 0");
        tiles = tiles_settled(app, tiles, reports, before);
        expect_shown(log.home(), page_over_tiles("with the reaction bar", tiles), kSettled);

        // A raised hand: a badge more, and the bar's button changes.
        page_value(app, "document.getElementById('hand').click(), 0");
        zelt::app::page_callback(app, "zelt-call", "kimurZeltCall", {four_cameras(true, false)});
        ASSERT_TRUE(pump_until([&] {
          tiles = page_value(app, kTileParts);
          return tiles.is_array() && tiles.size() == 4 && tiles[0]["badges"].size() == 2;
        }, 20s)) << tiles.dump();
        tiles = tiles_settled(app, nullptr, reports, 0);
        expect_shown(log.home(), page_over_tiles("with the hands up", tiles), kSettled);

        // The sharing bar appears above the tiles: they move down.
        before = reports;
        zelt::app::page_callback(app, "zelt-call", "kimurZeltCall", {four_cameras(true, true)});
        tiles = tiles_settled(app, tiles, reports, before);
        expect_shown(log.home(), page_over_tiles("with the sharing bar", tiles), kSettled);

        // The source picker's dialog lies over the tiles: none of their
        // pictures shows through it, while they go on under its backdrop.
        before = reports;
        zelt::app::page_callback(app, "zelt-call", "kimurZeltCall", {four_cameras(true, false)});
        tiles = tiles_settled(app, tiles, reports, before);
        page_value(app, "document.getElementById('screen').click(), 0");
        frames.ids = {"TR_d"};  // one camera that the dialog lies over: it alone redraws
        json dialog;
        ASSERT_TRUE(pump_until([&] {
          dialog = page_value(app, "(() => { const r = document.querySelector('#picker:not([hidden]) .dialog')"
                                   ".getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top),"
                                   " Math.round(r.width), Math.round(r.height)]; })()");
          return dialog.is_array() && dialog.size() == 4;
        }, 20s));
        // (The lower tile's top edge runs under it: that tile's redraws meet the dialog.)
        const Box d = dialog.get<Box>();
        const Box lower = tiles[3]["tile"];
        EXPECT_TRUE(lower[1] > d[1] && lower[1] < d[1] + d[3] && lower[0] < d[0] + d[2] && lower[0] + lower[2] > d[0])
            << dialog.dump() << " " << tiles[3].dump();
        expect_shown(log.home(), [&](const Screen& screen, int ox, int oy) {
          std::vector<std::string> wrong;
          if (const auto seen = picture_inside(screen, ox, oy, "the picker's dialog", d, 0)) {
            wrong.push_back(*seen);
          }
          return wrong;
        }, kSettled);
        page_value(app, "document.getElementById('picker-cancel').click(), 0");

        // With the pictures still, a part of the window that only the page
        // redraws (as when another window uncovers it): the page stays above.
        frames.stop();
        expect_shown(log.home(), page_over_tiles("with the pictures still", tiles), kSettled);
        const Box badge = tiles[0]["badges"][0];
        gtk_widget_queue_draw_area(GTK_WIDGET(view), badge[0], badge[1], badge[2], badge[3]);
        expect_shown(log.home(), page_over_tiles("after a redraw of the page alone", tiles), kSettled);
      },
      "zelt-call.html", {1040, 700}, routes);
}

}  // namespace
