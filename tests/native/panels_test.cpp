// The native panels: the region selection's drag and the message of a
// captured text as rules; then, on a display of the test's own with openbox,
// the recording menu's status item, the screenshot's selection window read
// back from the screen, and the text capture from another X client that
// plays the application the user works in.
//
// GoogleTest comes first: the X11 headers that the panels bring in define
// None, which GoogleTest uses as a name.
#include <gtest/gtest.h>

#include "panels.hpp"
#include "screenshot.hpp"
#include "text_capture.hpp"

#include "support/front_app.hpp"
#include "support/main_loop.hpp"
#include "support/private_display.hpp"
#include "support/rerun.hpp"
#include "support/temp_dir.hpp"
#include "support/x_input.hpp"

#include <X11/keysym.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace kimur::panels;
// X11's headers have a Region of their own.
using Region = kimur::panels::Region;
using namespace std::chrono_literals;
using nlohmann::json;
using zelt::testing::pump_for;
using zelt::testing::pump_until;

TEST(RegionSelection, OnlyDragsOfEightByEightPointsSelect) {
  SelectionDrag drag;
  drag.press({10, 10});
  drag.drag({30, 40});
  EXPECT_EQ(drag.current(), (Region{10, 10, 20, 30}));
  EXPECT_EQ(drag.release({17, 30}), std::nullopt);  // 7 × 20
  EXPECT_EQ(drag.current(), std::nullopt);           // cleared for a new drag

  drag.press({50, 50});
  EXPECT_EQ(drag.release({42, 42}), (Region{42, 42, 8, 8}));  // dragged up and to the left

  SelectionDrag untouched;
  EXPECT_EQ(untouched.release({100, 100}), std::nullopt);  // no press before the release
  EXPECT_EQ(untouched.current(), std::nullopt);
}

TEST(CapturedText, MessagesNameTheirSourceAndKind) {
  const Source mail{"Почта", "org.example.mail"};
  EXPECT_EQ(json::parse(capture_message(1700000000123, mail, false, std::string(" план \n"))),
            (json{{"at", 1700000000123}, {"app", "Почта"}, {"bundleId", "org.example.mail"}, {"kind", "text"},
                  {"text", " план \n"}}));
  // Captured while this application was in front: no source.
  EXPECT_EQ(json::parse(capture_message(5, std::nullopt, false, std::string("x"))),
            (json{{"at", 5}, {"kind", "text"}, {"text", "x"}}));
  // Only white space and line breaks, Unicode's as well: empty, without the text.
  for (const char* blank : {" \r\n\t ", "\u00a0", "\u2028\u2029", "\u3000\u2003\u202f", "\u0085\u1680"}) {
    EXPECT_EQ(json::parse(capture_message(5, std::nullopt, false, std::string(blank))),
              (json{{"at", 5}, {"kind", "empty"}}))
        << blank;
  }
  // A character that only looks empty is text.
  EXPECT_EQ(json::parse(capture_message(5, std::nullopt, false, std::string("\u200b")))["kind"], "text");
  EXPECT_EQ(json::parse(capture_message(5, mail, true, std::nullopt)),
            (json{{"at", 5}, {"app", "Почта"}, {"bundleId", "org.example.mail"}, {"kind", "empty"},
                  {"needsAccessibility", true}}));
  // Members in byte order of their keys.
  EXPECT_EQ(capture_message(5, std::nullopt, true, std::nullopt), R"({"at":5,"kind":"empty","needsAccessibility":true})");
}

// The tests below run on a display of their own with GTK open on it.
class PanelWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto failure = zelt::testing::private_display().start()) GTEST_SKIP() << *failure;
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "GTK does not open the display";
    g_messages.clear();
  }
  static void record(const char* message) { g_messages.emplace_back(message); }
  static inline std::vector<std::string> g_messages;
};

// --- the recording menu ------------------------------------------------------

std::vector<int32_t> g_codes;

TEST_F(PanelWindows, RecordingMenuChoicesReachItsActionWithTheirCodes) {
  g_codes.clear();
  auto made = RecordingMenu::create([](int32_t code) { g_codes.push_back(code); });
  ASSERT_TRUE(made) << made.error();
  auto menu = std::move(made).value();
  std::vector<std::string> ids;
  for (const auto& item : menu->menu()) ids.push_back(item.separator ? "—" : item.id + " " + item.text);
  EXPECT_EQ(ids, (std::vector<std::string>{"open Открыть Кимур", "note Новая заметка",
                                           "screenshot-note Заметка со снимком экрана", "—",
                                           "start Начать запись", "pause Приостановить запись",
                                           "stop Остановить запись"}));
  for (const char* id : {"start", "pause", "stop", "open", "note", "screenshot-note"}) EXPECT_TRUE(menu->choose(id));
  EXPECT_FALSE(menu->choose("quit"));
  EXPECT_EQ(g_codes, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));

  // The icon blinks while recording; going away stops it with the item.
  menu->set_recording(true);
  EXPECT_TRUE(menu->recording());
  pump_for(1300ms);
  menu->set_recording(false);
  EXPECT_FALSE(menu->recording());
  menu->set_recording(true);
  const void* const freed = menu.get();
  ASSERT_NE(g_main_context_find_source_by_user_data(nullptr, const_cast<void*>(freed)), nullptr);
  menu.reset();
  // No blink is left behind that would touch the freed menu.
  EXPECT_EQ(g_main_context_find_source_by_user_data(nullptr, const_cast<void*>(freed)), nullptr);
  pump_for(800ms);
}

// --- the screenshot's selection window ----------------------------------------

struct Rgb {
  int r, g, b;
};
bool near(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 6 && std::abs(a.g - b.g) <= 6 && std::abs(a.b - b.b) <= 6; }
std::string text(Rgb c) {
  return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

Rgb pixel(GdkPixbuf* pixbuf, int x, int y) {
  const guchar* p = gdk_pixbuf_read_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                    x * gdk_pixbuf_get_n_channels(pixbuf);
  return {p[0], p[1], p[2]};
}

// The screen's pixels as the X server holds them.
GdkPixbuf* screen_pixels() {
  GdkWindow* root = gdk_get_default_root_window();
  return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
}

struct Probe {
  const char* what;
  int x, y;
  Rgb colour;
};

// Reads the screen until every probe shows its colour, then reports the
// probes of the last reading that do not.
void expect_screen(const std::vector<Probe>& probes) {
  std::vector<std::string> wrong;
  for (int attempt = 0; attempt < 30; ++attempt) {
    pump_for(100ms);
    GdkPixbuf* screen = screen_pixels();
    ASSERT_TRUE(screen);
    wrong.clear();
    for (const auto& p : probes) {
      const Rgb seen = pixel(screen, p.x, p.y);
      if (!near(seen, p.colour)) wrong.push_back(std::string(p.what) + ": " + text(seen) + " not " + text(p.colour));
    }
    g_object_unref(screen);
    if (wrong.empty()) return;
  }
  for (const auto& w : wrong) ADD_FAILURE() << w;
}

// A window over the whole screen in one colour, for the selection to lie on.
GtkWidget* coloured_screen(Rgb colour) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_resize(GTK_WINDOW(window), 1280, 800);
  GtkWidget* area = gtk_drawing_area_new();
  auto* rgb = new Rgb(colour);
  g_object_set_data_full(G_OBJECT(area), "rgb", rgb, [](gpointer p) { delete static_cast<Rgb*>(p); });
  g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer) {
                     const auto* c = static_cast<Rgb*>(g_object_get_data(G_OBJECT(w), "rgb"));
                     cairo_set_source_rgb(cr, c->r / 255.0, c->g / 255.0, c->b / 255.0);
                     cairo_paint(cr);
                     return FALSE;
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_widget_show_all(window);
  return window;
}

// The colour of a JPEG data URL's pixel.
std::optional<Rgb> jpeg_pixel(const std::string& url, int x, int y) {
  const std::string prefix = "data:image/jpeg;base64,";
  if (url.rfind(prefix, 0) != 0) return std::nullopt;
  gsize length = 0;
  guchar* bytes = g_base64_decode(url.c_str() + prefix.size(), &length);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_write(loader, bytes, length, nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  g_free(bytes);
  std::optional<Rgb> out;
  if (GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader)) out = pixel(image, x, y);
  g_object_unref(loader);
  return out;
}

TEST_F(PanelWindows, TheScreenshotSelectionDimsTheScreenAndShowsTheRegionAsItWas) {
  constexpr Rgb kScreen{200, 100, 50};
  constexpr Rgb kDimmed{144, 72, 36};  // 72 % of the screen's colour
  constexpr Rgb kWhite{255, 255, 255};
  GtkWidget* screen = coloured_screen(kScreen);
  expect_screen({{"the screen before", 640, 400, kScreen}});

  Screenshot shot(&PanelWindows::record);
  ASSERT_TRUE(shot.begin());
  ASSERT_TRUE(shot.window());
  expect_screen({{"dimmed screen", 640, 400, kDimmed}, {"dimmed corner", 2, 2, kDimmed}});

  // A drag from (100, 100) to (300, 250), not yet let go.
  zelt::testing::XInput input;
  input.move(100, 100);
  input.button(true);
  input.move(200, 180);
  input.move(300, 250);
  expect_screen({
      {"inside the selection", 200, 175, kScreen},
      {"inside, at its top left corner", 100, 100, kScreen},
      {"outline on the left", 99, 175, kWhite},
      {"outline on the right", 300, 175, kWhite},
      {"outline at the top", 200, 99, kWhite},
      {"outline at the bottom", 200, 250, kWhite},
      {"left of the outline", 97, 175, kDimmed},
      {"below the outline", 200, 253, kDimmed},
      {"far outside", 900, 600, kDimmed},
  });
  EXPECT_TRUE(g_messages.empty());

  // Letting go sends the region with its picture as it was, undimmed.
  input.button(false);
  ASSERT_TRUE(pump_until([&] { return !g_messages.empty(); }, 10s));
  const json message = json::parse(g_messages.at(0));
  EXPECT_EQ(message["x"], 100);
  EXPECT_EQ(message["y"], 100);
  EXPECT_EQ(message["width"], 200);
  EXPECT_EQ(message["height"], 150);
  const auto seen = jpeg_pixel(message.value("image", ""), 100, 75);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(near(*seen, kScreen)) << text(*seen);
  EXPECT_FALSE(shot.window());
  expect_screen({{"the screen after", 640, 400, kScreen}});

  // Escape ends the next selection without a region.
  ASSERT_TRUE(shot.begin());
  expect_screen({{"dimmed again", 640, 400, kDimmed}});
  input.key(XK_Escape);
  ASSERT_TRUE(pump_until([&] { return g_messages.size() == 2; }, 10s));
  EXPECT_EQ(json::parse(g_messages.at(1)), (json{{"cancelled", true}}));
  EXPECT_FALSE(shot.window());
  gtk_widget_destroy(screen);
}

TEST_F(PanelWindows, TheSelectionDoesNotOpenWhileAnotherProgramHoldsTheKeyboardOrThePointer) {
  constexpr Rgb kScreen{40, 160, 90};
  constexpr Rgb kDimmed{29, 115, 65};
  GtkWidget* screen = coloured_screen(kScreen);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  zelt::testing::FrontApp other("menus", "Menus", static_cast<uint32_t>(::getppid()),
                               XKeysymToKeycode(display, XK_c));
  ASSERT_TRUE(other.connected());
  struct Case {
    const char* held;
    bool keyboard, pointer;
  };
  const Case cases[] = {{"the keyboard", true, false}, {"the pointer", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    g_messages.clear();
    // The other program's window can be grabbed once it is on the screen.
    ASSERT_TRUE(pump_until([&] { return other.grab_input(c.keyboard, c.pointer); }, 10s));
    Screenshot shot(&PanelWindows::record);
    const auto refused = shot.begin();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "снимок экрана: клавиатура или мышь заняты другой программой");
    EXPECT_FALSE(shot.window());
    expect_screen({{"the screen, not dimmed", 640, 400, kScreen}});
    EXPECT_TRUE(g_messages.empty());

    // Once they are free it opens, and Escape ends it.
    other.release_input();
    ASSERT_TRUE(shot.begin());
    expect_screen({{"dimmed", 640, 400, kDimmed}});
    zelt::testing::XInput().key(XK_Escape);
    ASSERT_TRUE(pump_until([&] { return !g_messages.empty(); }, 10s));
    EXPECT_EQ(json::parse(g_messages.at(0)), (json{{"cancelled", true}}));
    EXPECT_FALSE(shot.window());
  }
  gtk_widget_destroy(screen);
}

// --- the text capture ----------------------------------------------------------

class TextCaptures : public PanelWindows {
 protected:
  void SetUp() override {
    PanelWindows::SetUp();
    if (IsSkipped()) return;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    app = std::make_unique<zelt::testing::FrontApp>("notes", "Notes", static_cast<uint32_t>(::getppid()),
                                                    XKeysymToKeycode(display, XK_c));
    other = std::make_unique<zelt::testing::FrontApp>("other", "Other", static_cast<uint32_t>(::getppid()),
                                                      XKeysymToKeycode(display, XK_c));
    ASSERT_TRUE(app->connected());
    ASSERT_TRUE(other->connected());
    // The window manager may still give a window just shown the focus:
    // once the other program has had it, the application becomes the one
    // the user works in.
    activate(*other);
    activate(*app);
  }
  void activate(zelt::testing::FrontApp& window) {
    ASSERT_TRUE(pump_until([&] {
      window.ask_to_activate();
      pump_for(50ms);
      return window.active_window() == window.window();
    }, 10s));
  }
  // The clipboard's text as another client reads it now.
  std::optional<std::string> clipboard() {
    app->request("CLIPBOARD");
    std::optional<std::optional<std::string>> answer;
    pump_until([&] { return (answer = app->answer()).has_value(); }, 10s);
    return answer ? *answer : std::nullopt;
  }
  std::unique_ptr<zelt::testing::FrontApp> app;
  std::unique_ptr<zelt::testing::FrontApp> other;  // another program, which may own the clipboard
};

TEST_F(TextCaptures, TheFrontApplicationsSelectionComesFromPrimary) {
  app->own("PRIMARY", "  план встречи\n");
  TextCapture capture(&PanelWindows::record);
  capture.capture(std::nullopt);
  ASSERT_TRUE(pump_until([&] { return !g_messages.empty(); }, 10s));
  json message = json::parse(g_messages.at(0));
  EXPECT_GT(message["at"].get<int64_t>(), 1700000000000);
  message.erase("at");
  EXPECT_EQ(message, (json{{"app", "Notes"}, {"bundleId", "notes"}, {"kind", "text"}, {"text", "  план встречи\n"}}));
  EXPECT_EQ(capture.previous_app(), (Source{"Notes", "notes"}));
  EXPECT_EQ(app->copy_presses(), 0);

  // A text given to the capture is taken as it is.
  capture.capture(std::string("\u00a0\u2028"));
  ASSERT_TRUE(pump_until([&] { return g_messages.size() == 2; }, 10s));
  message = json::parse(g_messages.at(1));
  message.erase("at");
  EXPECT_EQ(message, (json{{"app", "Notes"}, {"bundleId", "notes"}, {"kind", "empty"}}));
}

TEST_F(TextCaptures, WithoutASelectionInPrimaryItCopiesAndGivesTheClipboardBack) {
  // The selection holds only Unicode white space; the clipboard an earlier copy.
  app->own("PRIMARY", "\u2003\u00a0\n");
  app->own("CLIPBOARD", "прежняя копия");
  app->copies("выделенный текст");
  TextCapture capture(&PanelWindows::record);
  capture.capture(std::nullopt);
  ASSERT_TRUE(pump_until([&] { return !g_messages.empty(); }, 10s));
  json message = json::parse(g_messages.at(0));
  message.erase("at");
  EXPECT_EQ(message, (json{{"app", "Notes"}, {"bundleId", "notes"}, {"kind", "text"}, {"text", "выделенный текст"}}));
  EXPECT_EQ(app->copy_presses(), 1);
  // The earlier copy is on the clipboard again.
  EXPECT_EQ(clipboard(), std::optional<std::string>("прежняя копия"));
}

TEST_F(TextCaptures, ACopyThatChangesNothingLeavesTheClipboardAlone) {
  app->own("CLIPBOARD", "прежняя копия");
  app->copies(std::nullopt);
  TextCapture capture(&PanelWindows::record);
  const auto start = std::chrono::steady_clock::now();
  capture.capture(std::nullopt);
  ASSERT_TRUE(pump_until([&] { return !g_messages.empty(); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(TextCapture::kCopyWaitMs));
  json message = json::parse(g_messages.at(0));
  message.erase("at");
  EXPECT_EQ(message, (json{{"app", "Notes"}, {"bundleId", "notes"}, {"kind", "empty"}}));
  EXPECT_EQ(app->copy_presses(), 1);
  EXPECT_EQ(app->owner("CLIPBOARD"), app->window());
  EXPECT_EQ(clipboard(), std::optional<std::string>("прежняя копия"));
}

TEST_F(TextCaptures, ThisProgramsOwnWindowIsNoSource) {
  app->own("PRIMARY", "чужое выделение");
  GtkWidget* own = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(own);
  ASSERT_TRUE(pump_until([&] {
    gtk_window_present_with_time(GTK_WINDOW(own), gdk_x11_get_server_time(gtk_widget_get_window(own)));
    pump_for(50ms);
    return app->active_window() == GDK_WINDOW_XID(gtk_widget_get_window(own));
  }, 10s));
  TextCapture capture(&PanelWindows::record);
  capture.capture(std::nullopt);
  ASSERT_EQ(g_messages.size(), 1u);  // nothing to ask anyone
  json message = json::parse(g_messages.at(0));
  message.erase("at");
  EXPECT_EQ(message, (json{{"kind", "empty"}}));
  EXPECT_EQ(capture.previous_app(), std::nullopt);
  gtk_widget_destroy(own);
}

using Handover = zelt::testing::FrontApp::Handover;

// The clipboard's earlier text, held by another program that hands it over
// badly: nothing is copied (the copy would lose that text), the clipboard is
// left with that program, and the capture ends within its time limit.
TEST_F(TextCaptures, AClipboardThatCannotBeReadWithinBoundsIsLeftAloneAndNothingCopied) {
  const kimur::x11::TextLimits limits{16 << 10, 700ms};
  struct Case {
    const char* what;
    Handover how;
    std::size_t size;  // of the clipboard's text
  };
  const Case cases[] = {
      {"an owner that never answers", Handover::Never, 100},
      {"an owner that sends pieces without end", Handover::EndlessPieces, 100},
      {"more than the bound, in pieces", Handover::Pieces, 20 << 10},
      {"more than the bound, at once", Handover::Whole, 20 << 10},
  };
  app->own("PRIMARY", " ");
  app->copies("выделенный текст");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_messages.clear();
    other->own("CLIPBOARD", std::string(c.size, 'x'));
    other->hand_over("CLIPBOARD", c.how, 1024);
    const int presses = app->copy_presses();
    TextCapture capture(&PanelWindows::record, limits);
    ::testing::internal::CaptureStderr();
    capture.capture(std::nullopt);
    const bool answered = pump_until([&] { return !g_messages.empty(); }, 20s);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answered);
    json message = json::parse(g_messages.at(0));
    message.erase("at");
    EXPECT_EQ(message, (json{{"app", "Notes"}, {"bundleId", "notes"}, {"kind", "empty"}}));
    EXPECT_EQ(app->copy_presses(), presses);
    EXPECT_EQ(other->owner("CLIPBOARD"), other->window());
    EXPECT_NE(log.find("[kimur] буфер обмена не сохранён, копирования не будет: «CLIPBOARD»: "), std::string::npos)
        << log;
  }
}

// Only the text forms are asked for, whatever else the clipboard offers, and
// the text comes back whole however it is handed over.
TEST_F(TextCaptures, TheClipboardsTextIsReadInItsTextFormsOnlyAndGivenBackWhole) {
  struct Case {
    const char* what;
    Handover how;
    int extra_targets;
  };
  const Case cases[] = {
      {"in pieces", Handover::Pieces, 0},
      {"among thousands of other targets", Handover::Whole, 5000},
  };
  std::string earlier;
  while (earlier.size() < (12 << 10)) earlier += "прежняя копия ";  // pieces split its letters
  app->own("PRIMARY", " ");
  app->copies("выделенный текст");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_messages.clear();
    auto owner = std::make_unique<zelt::testing::FrontApp>("keeper", "Keeper", static_cast<uint32_t>(::getppid()), 0);
    owner->own("CLIPBOARD", earlier);
    owner->hand_over("CLIPBOARD", c.how, 1000);
    owner->offer_extra_targets(c.extra_targets);
    activate(*owner);
    activate(*app);
    const int presses = app->copy_presses();
    TextCapture capture(&PanelWindows::record, {16 << 10, 20s});
    capture.capture(std::nullopt);
    ASSERT_TRUE(pump_until([&] { return !g_messages.empty(); }, 30s));
    EXPECT_EQ(json::parse(g_messages.at(0))["text"], "выделенный текст");
    EXPECT_EQ(app->copy_presses(), presses + 1);
    for (const auto& target : owner->asked("CLIPBOARD")) {
      EXPECT_TRUE(target == "UTF8_STRING" || target == "text/plain;charset=utf-8" || target == "STRING") << target;
    }
    EXPECT_LE(owner->asked("CLIPBOARD").size(), 3u);
    EXPECT_EQ(clipboard(), std::optional<std::string>(earlier));
  }
}

// The copy keys go to the window the capture is about, or nowhere: the user
// may move to another window while the clipboard is being read.
TEST_F(TextCaptures, TheCopyKeysGoOnlyToTheCapturedWindow) {
  struct Case {
    const char* what;
    bool moved_on;
  };
  const Case cases[] = {{"the user stays", false}, {"the user moves to another window meanwhile", true}};
  app->own("PRIMARY", " ");
  app->copies("выделенный текст");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_messages.clear();
    activate(*app);
    other->own("CLIPBOARD", "прежняя копия");
    other->hand_over("CLIPBOARD", Handover::Held);
    const int presses = app->copy_presses(), other_presses = other->copy_presses();
    const std::size_t asked = other->asked("CLIPBOARD").size();
    TextCapture capture(&PanelWindows::record, {16 << 10, 60s});
    capture.capture(std::nullopt);
    ASSERT_TRUE(pump_until([&] { return other->asked("CLIPBOARD").size() > asked; }, 20s));
    if (c.moved_on) activate(*other);
    other->release_held();
    ASSERT_TRUE(pump_until([&] { return !g_messages.empty(); }, 20s));
    const json message = json::parse(g_messages.at(0));
    EXPECT_EQ(other->copy_presses(), other_presses);
    if (c.moved_on) {
      EXPECT_EQ(message["kind"], "empty");
      EXPECT_EQ(app->copy_presses(), presses);
      EXPECT_EQ(other->owner("CLIPBOARD"), other->window());
    } else {
      EXPECT_EQ(message["text"], "выделенный текст");
      EXPECT_EQ(app->copy_presses(), presses + 1);
      EXPECT_EQ(clipboard(), std::optional<std::string>("прежняя копия"));
    }
    other->hand_over("CLIPBOARD", Handover::Whole);
  }
}

// The program that captures: it starts, captures once and quits as the
// client does, by leaving its application's main loop.
void capture_and_quit() {
  static GApplication* application = nullptr;
  static TextCapture* capture = nullptr;
  application = G_APPLICATION(gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE));
  g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication* self, gpointer) {
                     g_application_hold(self);
                     capture = new TextCapture([](const char* message) {
                       std::fprintf(stderr, "[test] captured %s\n", message);
                       g_application_release(application);
                     });
                     capture->capture(std::nullopt);
                   }),
                   nullptr);
  EXPECT_EQ(g_application_run(application, 0, nullptr), 0);
  delete capture;
  g_object_unref(application);
}

TEST(ClipboardGivenBack, OutlivesTheProgramWhereTheDesktopKeepsClipboards) {
  if (zelt::testing::rerun_value()) {
    capture_and_quit();
    return;
  }
  if (const auto failure = zelt::testing::private_display().start()) GTEST_SKIP() << *failure;
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "GTK does not open the display";
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const auto pid = static_cast<uint32_t>(::getppid());
  zelt::testing::FrontApp manager("clipboard-manager", "ClipboardManager", pid, 0);
  zelt::testing::FrontApp other("other", "Other", pid, 0);
  zelt::testing::FrontApp notes("notes", "Notes", pid, XKeysymToKeycode(display, XK_c));
  ASSERT_TRUE(manager.connected() && other.connected() && notes.connected());
  manager.keep_clipboard();
  other.own("CLIPBOARD", "прежняя копия");
  notes.own("PRIMARY", " ");
  notes.copies("выделенный текст");
  ASSERT_TRUE(pump_until([&] {
    notes.ask_to_activate();
    pump_for(50ms);
    return notes.active_window() == notes.window();
  }, 10s));

  const auto run = zelt::testing::rerun_current_test("capture", 60s);
  ASSERT_TRUE(run.status) << run.err;
  EXPECT_EQ(*run.status, 0) << run.err;
  EXPECT_NE(run.err.find(R"([test] captured {"app":"Notes","at":)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(R"("kind":"text","text":"выделенный текст"})"), std::string::npos) << run.err;
  // The program is gone; its clipboard is the manager's, with the text the
  // program gave back.
  EXPECT_EQ(notes.copy_presses(), 1);
  EXPECT_EQ(manager.stores(), 1);
  EXPECT_EQ(notes.owner("CLIPBOARD"), manager.window());
  notes.request("CLIPBOARD");
  std::optional<std::optional<std::string>> answer;
  ASSERT_TRUE(pump_until([&] { return (answer = notes.answer()).has_value(); }, 10s));
  EXPECT_EQ(*answer, std::optional<std::string>("прежняя копия"));
}

}  // namespace
