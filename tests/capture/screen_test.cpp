// Screen sharing against a real X server: a private Xvfb with two screens
// (1920×1080 and 1280×800) and openbox managing screen 0, with plain Xlib
// windows of known size, title and solid colour made here.
#include "kimur_capture.h"
#include "kimur_capture_testing.hpp"

#include "support/child.hpp"
#include "support/temp_dir.hpp"

// GoogleTest before Xlib: Xlib's macros (None, Bool) would break its templates.
#include <gtest/gtest.h>

#include "x11_pictures.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zelt::testing::Child;
using zelt::testing::ChildOptions;
using zelt::testing::ScopedEnv;
using zelt::testing::Stderr;
using zelt::testing::TempDir;

// An NV12 frame as delivered, read back as colours.
struct Frame {
  int width = 0, height = 0;
  // Packed without padding: height rows of luma, then height / 2 rows of interleaved U and V, each
  // row width bytes long. rgb indexes by width alone, so on_frame has to drop the stride padding
  // before the bytes get here.
  std::vector<uint8_t> nv12;

  // Red, green and blue of a pixel (the video-range BT.601 the frames are made in).
  std::array<int, 3> rgb(int x, int y) const {
    // Video-range luma runs from 16 to 235: with neutral chroma 16 gives 0, and 235 gives 1.164 ×
    // 219 = 254.9, rounded to 255.
    const double luma = 1.164 * (nv12[size_t(y) * width + x] - 16);
    // One U, V pair serves a 2×2 block, so y is halved and the low bit of x is dropped to land on
    // U. For pixel (5, 3) of a 640×360 frame that is 230400 + 640 + 4 = 231044, with V in the byte
    // after it.
    const size_t chroma = size_t(width) * height + size_t(y / 2) * width + size_t(x & ~1);
    const double u = nv12[chroma] - 128, v = nv12[chroma + 1] - 128;
    const auto clamp = [](double value) { return std::clamp(int(std::lround(value)), 0, 255); };
    return {clamp(luma + 1.596 * v), clamp(luma - 0.813 * v - 0.391 * u), clamp(luma + 2.018 * u)};
  }
  // The colour is 0xRRGGBB, so kBlue is compared as 48, 96, 192. The tolerance applies to each
  // channel separately and absorbs the rounding of the way to 8-bit NV12 and back.
  bool is(int x, int y, unsigned long colour, int tolerance = 12) const {
    const auto c = rgb(x, y);
    return std::abs(c[0] - int((colour >> 16) & 0xff)) <= tolerance &&
           std::abs(c[1] - int((colour >> 8) & 0xff)) <= tolerance && std::abs(c[2] - int(colour & 0xff)) <= tolerance;
  }
  // The first pixel of the rectangle that is not of the colour, as text; empty when all are.
  std::string stray(int x0, int y0, int w, int h, unsigned long colour) const {
    // The rectangle is not checked against the frame and must lie inside it, which is why tests
    // check the frame size first. A rectangle without pixels has no stray and passes.
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x)
        if (!is(x, y, colour)) return describe(x, y);
    return "";
  }
  std::string describe(int x, int y) const {
    const auto c = rgb(x, y);
    return "(" + std::to_string(x) + ", " + std::to_string(y) + ") is " + std::to_string(c[0]) + "," +
           std::to_string(c[1]) + "," + std::to_string(c[2]);
  }
};

// What the native layer reported through the C callbacks.
struct Record {
  // Guards the fields below between the callbacks that write them and the test that waits on them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lists;
  // One {ok, width, height} for each answered start; a refused one is {0, 0, 0}.
  std::vector<std::array<int32_t, 3>> starts;
  int frames = 0;
  int frame_width = 0, frame_height = 0;
  int64_t last_timestamp = 0;
  int stops = 0;
  std::vector<Frame> kept;  // the first frames of a capture, then the latest

  // The predicate runs with the mutex held, so it may read every field but must not call wait or
  // lock again. It is tried before any sleeping, so a condition already met returns at once; false
  // means that the limit ran out. Tests also use a short limit to show that something does not
  // happen.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return pred(*this); });
  }
};
// The C callbacks take no context argument, so they reach the record through this pointer. They
// use it unchecked: it must be set before the first call into the capture layer and stay set until
// no callback can come.
Record* g_record = nullptr;

// The text is copied into the record, so nothing here depends on how long json_text lives.
void on_sources(const char* json_text) {
  std::lock_guard lock(g_record->mutex);
  g_record->lists.emplace_back(json_text);
  g_record->changed.notify_all();
}
// Copies the pixels out within the callback, so the record holds no pointer into the buffer.
void on_frame(const kimur_pixel_buffer* buffer, int64_t timestamp_us) {
  std::lock_guard lock(g_record->mutex);
  ++g_record->frames;
  g_record->frame_width = buffer->width;
  g_record->frame_height = buffer->height;
  g_record->last_timestamp = timestamp_us;
  Frame frame{buffer->width, buffer->height, {}};
  for (int plane = 0; plane < 2; ++plane) {
    // The chroma plane has half the rows but just as many bytes in each, because width / 2 pairs
    // take two bytes apiece. A 640×360 frame gives 360 + 180 rows, 345600 bytes in all.
    for (int row = 0; row < (plane == 0 ? buffer->height : buffer->height / 2); ++row) {
      // Rows start a stride apart, which may be more than the width; only the first width bytes
      // are picture.
      const uint8_t* line = buffer->planes[plane] + size_t(row) * buffer->strides[plane];
      frame.nv12.insert(frame.nv12.end(), line, line + buffer->width);
    }
  }
  constexpr size_t kKept = 8;
  // Once eight are held the last is replaced, so the first seven frames stay and back() is the
  // newest. After 20 frames the record holds frames 1 to 7 and frame 20. Tests can therefore look
  // at both the opening frames and the current picture.
  if (g_record->kept.size() == kKept) g_record->kept.pop_back();
  g_record->kept.push_back(std::move(frame));
  g_record->changed.notify_all();
}
void on_started(int32_t ok, int32_t width, int32_t height) {
  std::lock_guard lock(g_record->mutex);
  g_record->starts.push_back({ok, width, height});
  g_record->changed.notify_all();
}
void on_stop() {
  std::lock_guard lock(g_record->mutex);
  ++g_record->stops;
  g_record->changed.notify_all();
}

// The width and height of a "data:image/jpeg;base64," preview.
std::pair<int, int> jpeg_size(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  // Anything that is not such a preview, a missing one included, comes out as 0×0 and fails the
  // comparison with the expected size.
  if (url.rfind(prefix, 0) != 0) return {0, 0};
  const std::string text = url.substr(prefix.size());
  std::vector<unsigned char> bytes(text.size());
  // Base64 turns four characters into three bytes, so a buffer as long as the text is ample.
  // EVP_DecodeBlock counts the padding as bytes too, so n can exceed the JPEG by up to two zero
  // bytes, which does not matter for reading the header. Malformed text gives a negative result.
  const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n <= 0) return {0, 0};
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  // Only the header is parsed; the pixels are not decoded, so this vouches for the size and not
  // for the picture.
  if (tjDecompressHeader3(decoder, bytes.data(), size_t(n), &width, &height, &subsampling, &colourspace) != 0)
    width = height = 0;
  tjDestroy(decoder);
  return {width, height};
}

// The same number serves as the window's background pixel in X and as the colour that Frame::is
// expects, which works because the 24-bit screens keep red in the high byte.
constexpr unsigned long kBlue = 0x3060c0, kRed = 0xe01010, kGreen = 0x20c040;

// Gives each test its own X server, window manager and Xlib connection. Windows are made with
// make_window and are ready for use only after wait_managed; answers of the capture layer are
// collected in m_record.
class Screen : public ::testing::Test {
 protected:
  void SetUp() override {
    g_record = &m_record;
    // With -displayfd the server picks a free display number itself and writes it to the given
    // descriptor. Here that is 2, the standard error, which is piped back to this process.
    ChildOptions xvfb{"/usr/bin/Xvfb",
                      {"-displayfd", "2", "-nolisten", "tcp", "-screen", "0", "1920x1080x24", "-screen", "1",
                       "1280x800x24"},
                      {},
                      Stderr::Pipe};
    m_xvfb = std::make_unique<Child>(xvfb);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::smatch number;
    // The match holds iterators into this string, so the loop has to end on a match before text is
    // assigned again.
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      text = m_xvfb->stderr_text();
      // The line must consist of digits and have its newline already, so a number that has arrived
      // only in part is not taken: "1" does not match while "12\n" is on its way.
      if (std::regex_search(text, number, std::regex("(^|\n)([0-9]+)\n"))) break;
      m_xvfb->wait_for_stderr("\x01", 100ms);
    }
    // A failed assertion here skips the test body but TearDown still runs, so it must cope with
    // members that were never set.
    ASSERT_FALSE(number.empty()) << "Xvfb did not start: " << text;
    m_display_name = ":" + number[2].str();
    // The capture functions take no display name; the environment variable is what leads them to
    // this server.
    m_env = std::make_unique<ScopedEnv>("DISPLAY", m_display_name.c_str());
    m_x = XOpenDisplay(m_display_name.c_str());
    ASSERT_NE(m_x, nullptr);

    // Openbox drops the requests that arrive while it starts up, so windows
    // are made only once its start-up command has run.
    const auto ready = m_home.path() / "openbox-ready";
    m_openbox = std::make_unique<Child>(ChildOptions{
        "/usr/bin/openbox",
        {"--startup", "/usr/bin/touch " + ready.string()},
        {{"DISPLAY", m_display_name + ".0"}, {"HOME", m_home.path().string()}, {"PATH", "/usr/bin:/bin"}},
        Stderr::DevNull});
    ASSERT_TRUE(poll([&] { return std::filesystem::exists(ready); })) << "openbox did not start";
  }

  // The order matters. The capture stops while its server and the record still exist. The test's
  // own connection closes before Xvfb ends, because Xlib exits the whole process when it loses its
  // server. The record pointer goes last, since the callbacks use it unchecked.
  void TearDown() override {
    kimur_screen_stop();
    if (m_x) XCloseDisplay(m_x);
    m_openbox.reset();
    m_xvfb.reset();
    g_record = nullptr;
  }

  // For conditions that announce nothing, such as X properties or a file appearing; Record::wait
  // serves those that the callbacks report. The condition is tried first and then every 20 ms, so
  // it should be cheap and free of side effects.
  template <class Pred>
  bool poll(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Reads a list of 32-bit items from the root of screen 0. A property that is missing or of
  // another type gives an empty list. At most 1024 items are read; the largest test here makes 42
  // windows.
  std::vector<unsigned long> root_windows(const char* property, Atom type) {
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(m_x, DefaultRootWindow(m_x), XInternAtom(m_x, property, False), 0, 1024, False, type,
                           &actual, &format, &count, &after, &data) == Success &&
        data && format == 32) {
      // Xlib hands out format 32 items as longs, eight bytes each on 64-bit Linux, so reading them
      // as uint32_t would mix up the list.
      auto* items = reinterpret_cast<unsigned long*>(data);
      out.assign(items, items + count);
    }
    // Freed outside the branch above, because Xlib may allocate a buffer even when its contents
    // are not used.
    if (data) XFree(data);
    return out;
  }

  // A top-level window on screen 0 of one colour, shown and managed by openbox.
  Window make_window(const std::string& title, int width, int height, unsigned long pid, bool with_class = true,
                     unsigned long colour = kBlue, int x = 10, int y = 10) {
    const Window window = XCreateSimpleWindow(m_x, DefaultRootWindow(m_x), x, y, unsigned(width), unsigned(height),
                                              0, 0, colour);
    fix_size(window, x, y, width, height);
    // An empty title leaves the property out altogether, which makes the window untitled.
    if (!title.empty()) {
      XChangeProperty(m_x, window, XInternAtom(m_x, "_NET_WM_NAME", False), XInternAtom(m_x, "UTF8_STRING", False),
                      8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
    }
    if (with_class) {
      char name[] = "capture-test", klass[] = "CaptureTest";
      XClassHint class_hint{name, klass};
      XSetClassHint(m_x, window, &class_hint);
    }
    // Format 32 data is passed as an array of long whatever its size, so the value must be in a
    // long and not in a 32-bit integer.
    const long pid_value = long(pid);
    XChangeProperty(m_x, window, XInternAtom(m_x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid_value), 1);
    // Mapped only after the hints, title, class and process id are set, so that openbox finds them
    // when it takes the window over.
    XMapWindow(m_x, window);
    // The round trip makes sure that the server has handled the requests. Openbox acts on them in
    // its own time, hence wait_managed.
    XSync(m_x, False);
    m_windows.push_back(window);
    return window;
  }

  // Equal minimum and maximum sizes keep the window manager from choosing another size, and the
  // user-specified flags ask it to respect the position. The hints have to be renewed before each
  // resize, or the old limits would still hold.
  void fix_size(Window window, int x, int y, int width, int height) {
    XSizeHints hints{};
    hints.flags = USPosition | USSize | PMinSize | PMaxSize;
    hints.x = x;
    hints.y = y;
    hints.width = hints.min_width = hints.max_width = width;
    hints.height = hints.min_height = hints.max_height = height;
    XSetWMNormalHints(m_x, window, &hints);
  }

  // Where a window's inside lies on the root now.
  kimur::x11::Rect on_root(Window window) {
    XWindowAttributes a{};
    Window child = 0;
    int x = 0, y = 0;
    // Openbox puts a managed window inside a frame, so its own x and y are relative to that frame.
    // The corner is translated to root coordinates instead.
    if (!XGetWindowAttributes(m_x, window, &a) ||
        !XTranslateCoordinates(m_x, window, DefaultRootWindow(m_x), 0, 0, &x, &y, &child))
      return {};
    return {x, y, a.width, a.height};
  }

  // Asks the window manager to move and size the window, and waits until it has.
  void place_window(Window window, int x, int y, int width, int height) {
    fix_size(window, x, y, width, height);
    XMoveResizeWindow(m_x, window, x, y, unsigned(width), unsigned(height));
    XSync(m_x, False);
    ASSERT_TRUE(poll([&] {
      const auto rect = on_root(window);
      // The size must match exactly, but the window's decoration may shift its inside, so x = 1500
      // accepts 1461 to 1539. Tests that need the true place read on_root afterwards.
      return rect.width == width && rect.height == height && std::abs(rect.x - x) < 40;
    })) << "openbox did not move the window";
  }

  // Puts the pointer at a point of screen 0.
  void warp(int x, int y) {
    XWarpPointer(m_x, 0, DefaultRootWindow(m_x), 0, 0, 0, 0, x, y);
    XSync(m_x, False);
  }

  // Waits until openbox lists every window made here and shows it.
  void wait_managed() {
    // Both conditions are needed: a window can be in the client list before it is viewable. A test
    // that has destroyed one of its windows cannot call this again, since the window stays in
    // m_windows.
    ASSERT_TRUE(poll([&] {
      const auto list = root_windows("_NET_CLIENT_LIST", XA_WINDOW);
      for (Window w : m_windows) {
        if (std::find(list.begin(), list.end(), w) == list.end()) return false;
        XWindowAttributes a{};
        if (!XGetWindowAttributes(m_x, w, &a) || a.map_state != IsViewable) return false;
      }
      return true;
    })) << "openbox did not manage the test windows: " << describe();
  }

  // Diagnostic text for a failed wait. The states are Xlib's: 0 unmapped, 1 unviewable, 2
  // viewable.
  std::string describe() {
    std::string text = m_openbox->wait(std::chrono::milliseconds(0)) ? "openbox ended; client list:" : "client list:";
    for (auto w : root_windows("_NET_CLIENT_LIST", XA_WINDOW)) text += " " + std::to_string(w);
    for (Window w : m_windows) {
      XWindowAttributes a{};
      const bool ok = XGetWindowAttributes(m_x, w, &a);
      text += "; " + std::to_string(w) + (ok ? " state " + std::to_string(a.map_state) : " gone");
    }
    return text;
  }

  json list_sources() {
    // The count before the request tells the new answer from earlier lists. Without an answer the
    // result is a null JSON value, so the is_array checks in the tests fail on a timeout as well
    // as on an error object.
    const size_t before = m_record.lists.size();
    kimur_screen_sources(&on_sources);
    EXPECT_TRUE(m_record.wait([&](Record& r) { return r.lists.size() > before; }, 30s));
    std::lock_guard lock(m_record.mutex);
    return m_record.lists.size() > before ? json::parse(m_record.lists.back()) : json();
  }

  // Returns the first match as a pointer into the list, so the list must outlive it. An item
  // without the key counts as having an empty value, so a search for "" also finds items that lack
  // the key.
  static const json* find(const json& list, const std::string& key, const std::string& value) {
    for (const auto& item : list)
      if (item.value(key, "") == value) return &item;
    return nullptr;
  }

  Record m_record;
  TempDir m_home;
  std::unique_ptr<Child> m_xvfb, m_openbox;
  std::unique_ptr<ScopedEnv> m_env;
  std::string m_display_name;
  Display* m_x = nullptr;
  // In order of creation, so tests can index it: m_windows[0] is the first window made.
  std::vector<Window> m_windows;
};

TEST_F(Screen, ListsBothScreensAndTheShareableWindowsWithPreviews) {
  const unsigned long other = 1;
  make_window("Окно один", 300, 200, other);
  make_window("Высокое окно", 200, 1000, other);
  // One pixel narrower than the 120-pixel windows that the next test expects to be listed, so this
  // pins the least width from below.
  make_window("Узкое окно", 119, 300, other);
  make_window("", 300, 200, other);
  // The process id marks this window as the program's own; otherwise it is as shareable as the
  // first.
  make_window("Своё окно", 300, 200, static_cast<unsigned long>(getpid()));
  wait_managed();

  const json list = list_sources();
  ASSERT_TRUE(list.is_array()) << list;

  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "display:0");
  EXPECT_EQ(list[0]["kind"], "display");
  EXPECT_EQ(list[0]["title"], "Экран 1");
  EXPECT_EQ(list[0]["width"], 1920);
  EXPECT_EQ(list[0]["height"], 1080);
  EXPECT_FALSE(list[0].contains("app"));
  // Previews fit in a 320×320 square with their proportions kept: 1920×1080 is divided by 6, and
  // 1280×800 below by 4.
  EXPECT_EQ(jpeg_size(list[0].value("thumb", "")), std::make_pair(320, 180));
  EXPECT_EQ(list[1]["id"], "display:1");
  EXPECT_EQ(list[1]["title"], "Экран 2");
  EXPECT_EQ(list[1]["width"], 1280);
  EXPECT_EQ(list[1]["height"], 800);
  EXPECT_EQ(jpeg_size(list[1].value("thumb", "")), std::make_pair(320, 200));

  const json* one = find(list, "title", "Окно один");
  ASSERT_NE(one, nullptr) << list;
  EXPECT_EQ((*one)["id"], "window:" + std::to_string(m_windows[0]));
  EXPECT_EQ((*one)["kind"], "window");
  EXPECT_EQ((*one)["app"], "CaptureTest");
  EXPECT_EQ((*one)["width"], 300);
  EXPECT_EQ((*one)["height"], 200);
  EXPECT_EQ(jpeg_size(one->value("thumb", "")), std::make_pair(300, 200));  // never enlarged

  const json* tall = find(list, "title", "Высокое окно");
  ASSERT_NE(tall, nullptr) << list;
  // Here the height is the limit: 1000 becomes 320, and 200 × 0.32 = 64.
  EXPECT_EQ(jpeg_size(tall->value("thumb", "")), std::make_pair(64, 320));

  // Too narrow, untitled and this program's own windows are not offered.
  EXPECT_EQ(find(list, "title", "Узкое окно"), nullptr);
  EXPECT_EQ(find(list, "title", "Своё окно"), nullptr);
  EXPECT_EQ(find(list, "title", ""), nullptr);
  // Two displays and two of the five windows.
  EXPECT_EQ(list.size(), 4u) << list;
}

TEST_F(Screen, ListsAtMostFortyWindowsTheTopmostFirst) {
  // Two windows more than the limit, all but the first with a class.
  for (int i = 1; i <= 42; ++i) make_window("Окно " + std::to_string(i), 120, 80, 1, /*with_class=*/i != 1);
  wait_managed();
  // The first window made, at the bottom so far, is raised over the others.
  XRaiseWindow(m_x, m_windows[0]);
  XSync(m_x, False);
  // Raising goes through openbox, which updates the stacking property later, so the order is read
  // only once the change shows.
  ASSERT_TRUE(poll([&] {
    const auto stacking = root_windows("_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    return stacking.size() == 42 && stacking.back() == m_windows[0];
  })) << "openbox did not raise the window";
  const auto stacking = root_windows("_NET_CLIENT_LIST_STACKING", XA_WINDOW);  // bottom to top

  const json list = list_sources();
  ASSERT_EQ(list.size(), 42u) << list;  // two displays, then the 40 topmost windows
  EXPECT_EQ(list[1]["kind"], "display");
  // The stacking list is read from its end: i = 0 is stacking[41], the top window, and i = 39 is
  // stacking[2]. The two lowest, stacking[0] and stacking[1], are the ones left out.
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(list[i + 2]["id"], "window:" + std::to_string(stacking[41 - i])) << i;
  EXPECT_EQ(list[2]["title"], "Окно 1");
  EXPECT_EQ(list[2]["app"], "");  // no class: no application name
  EXPECT_EQ(list[3]["app"], "CaptureTest");
}

TEST_F(Screen, CapturesADisplayAtItsSizeUntilStopped) {
  ASSERT_TRUE(list_sources().is_array());

  kimur_screen_start("display:1", &on_frame, &on_stop, &on_started);
  ASSERT_TRUE(m_record.wait([](Record& r) { return !r.starts.empty(); }));
  EXPECT_EQ(m_record.starts[0], (std::array<int32_t, 3>{1, 1280, 800}));
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.frames >= 3; }));
  {
    std::lock_guard lock(m_record.mutex);
    EXPECT_EQ(m_record.frame_width, 1280);
    EXPECT_EQ(m_record.frame_height, 800);
    EXPECT_GT(m_record.last_timestamp, 0);
  }

  // A new start stops the running capture without reporting it as ended.
  kimur_screen_start("display:0", &on_frame, &on_stop, &on_started);
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.starts.size() == 2; }));
  EXPECT_EQ(m_record.starts[1], (std::array<int32_t, 3>{1, 1920, 1080}));
  // The answer to the start may come before the first frame of the new size, so the switch is
  // awaited in the frames as well.
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.frame_width == 1920; }));

  // No frame arrives once the stop has returned.
  kimur_screen_stop();
  kimur_screen_stop();  // nothing running: nothing happens
  const int frames = m_record.frames;
  // Passes only by running into the limit, so the test spends the full 300 ms here.
  EXPECT_FALSE(m_record.wait([&](Record& r) { return r.frames > frames; }, 300ms));
  // Covers both the capture replaced by a newer start and the one stopped by the caller: on_stop
  // is for captures that end by themselves.
  EXPECT_EQ(m_record.stops, 0);
}

TEST_F(Screen, UnknownSourcesDoNotStart) {
  ASSERT_TRUE(list_sources().is_array());
  // Xvfb has screens 0 and 1 only, so this is the first number out of range. Refused starts still
  // answer, once each, which is what the wait below counts.
  kimur_screen_start("display:2", &on_frame, &on_stop, &on_started);
  kimur_screen_start("window:12345", &on_frame, &on_stop, &on_started);
  kimur_screen_start(nullptr, &on_frame, &on_stop, &on_started);
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.starts.size() == 3; }));
  for (const auto& start : m_record.starts) EXPECT_EQ(start, (std::array<int32_t, 3>{0, 0, 0}));
}

TEST_F(Screen, AStartOvertakenByAStopOrANewerStartNeverRuns) {
  ASSERT_TRUE(list_sources().is_array());
  // While starts are held, all four calls are made before any start can proceed. The stop
  // overtakes the first start and the third start overtakes the second, so two are refused and
  // only display:1 runs.
  kimur::capture::testing::hold_screen_starts(true);
  kimur_screen_start("display:0", &on_frame, &on_stop, &on_started);
  kimur_screen_stop();
  kimur_screen_start("display:0", &on_frame, &on_stop, &on_started);
  kimur_screen_start("display:1", &on_frame, &on_stop, &on_started);
  kimur::capture::testing::hold_screen_starts(false);

  ASSERT_TRUE(m_record.wait([](Record& r) { return r.starts.size() == 3; }));
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.frame_width == 1280; }));
  // Taken only after the waits, which lock the same non-recursive mutex.
  std::lock_guard lock(m_record.mutex);
  // Counted and not indexed, so the test does not depend on the order in which the answers arrive.
  EXPECT_EQ(std::count(m_record.starts.begin(), m_record.starts.end(), std::array<int32_t, 3>{0, 0, 0}), 2);
  EXPECT_EQ(std::count(m_record.starts.begin(), m_record.starts.end(), std::array<int32_t, 3>{1, 1280, 800}), 1);
}

TEST_F(Screen, ClosingTheSharedWindowEndsTheCaptureOnce) {
  const Window window = make_window("Общий документ", 640, 360, 1);
  wait_managed();
  ASSERT_TRUE(list_sources().is_array());

  kimur_screen_start(("window:" + std::to_string(window)).c_str(), &on_frame, &on_stop, &on_started);
  ASSERT_TRUE(m_record.wait([](Record& r) { return !r.starts.empty(); }));
  EXPECT_EQ(m_record.starts[0], (std::array<int32_t, 3>{1, 640, 360}));
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.frames >= 2; }));
  EXPECT_EQ(m_record.frame_width, 640);

  XDestroyWindow(m_x, window);
  XSync(m_x, False);
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.stops > 0; }));
  // Stopping afterwards reports nothing more.
  kimur_screen_stop();
  // A second report would show within this wait; together with the check below it proves exactly
  // one.
  EXPECT_FALSE(m_record.wait([](Record& r) { return r.stops > 1; }, 300ms));
  EXPECT_EQ(m_record.stops, 1);
}

TEST_F(Screen, AWindowIsCapturedFromItsOwnContentsWhateverCoversIt) {
  const Window shared = make_window("Общий документ", 640, 360, 1, true, kBlue, 10, 10);
  // Covers about x 1600 to 1900 and y 150 to 350, which lies within the shared window once that
  // stands at 1500 to 2140 by 10 to 370.
  const Window cover = make_window("Поверх", 300, 200, 1, true, kRed, 1600, 150);
  wait_managed();
  // Partly under the red window and partly beyond the right edge of the screen.
  place_window(shared, 1500, 10, 640, 360);
  // Openbox may not place windows exactly as asked, so the overlap and the overhang are checked on
  // the real positions. Without them the test could pass with nothing covering the window.
  const auto rect = on_root(shared);
  ASSERT_GT(rect.x + rect.width, 1920);
  ASSERT_FALSE(kimur::x11::intersect(rect, on_root(cover)).empty());
  const auto stacking = root_windows("_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  ASSERT_EQ(stacking, (std::vector<unsigned long>{shared, cover})) << "the red window is not over the shared one";
  // The pointer is drawn into the frames, so over the window it would spoil the check for one
  // solid colour.
  warp(100, 900);  // the pointer elsewhere

  const json list = list_sources();
  const json* item = find(list, "title", "Общий документ");
  ASSERT_NE(item, nullptr) << list;
  kimur_screen_start(item->value("id", "").c_str(), &on_frame, &on_stop, &on_started);
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.frames >= 4; }));
  std::lock_guard lock(m_record.mutex);
  EXPECT_EQ(m_record.starts[0], (std::array<int32_t, 3>{1, 640, 360}));
  // Every kept frame is checked, the opening ones included, so a wrong picture at the very start
  // of a capture is caught too.
  for (const Frame& frame : m_record.kept) {
    ASSERT_EQ(frame.width, 640);
    EXPECT_EQ(frame.stray(0, 0, 640, 360, kBlue), "") << "a pixel that is not the window's own";
  }
}

TEST_F(Screen, AResizedWindowKeepsTheCaptureSizeAndItsProportions) {
  const Window shared = make_window("Общий документ", 640, 360, 1);
  wait_managed();
  warp(100, 900);
  ASSERT_TRUE(list_sources().is_array());
  kimur_screen_start(("window:" + std::to_string(shared)).c_str(), &on_frame, &on_stop, &on_started);
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.frames >= 1; }));

  // Half as wide: the same frame size, the window in the middle between black bars.
  place_window(shared, 10, 10, 320, 360);
  // This point is blue before the resize and lies in the left bar after it, so it tells the new
  // picture from the old.
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.kept.back().is(100, 180, 0x000000); })) << "no narrower frame";
  std::lock_guard lock(m_record.mutex);
  const Frame& frame = m_record.kept.back();
  ASSERT_EQ(frame.width, 640);
  ASSERT_EQ(frame.height, 360);
  // The height already fits, so the window is not scaled and each bar is (640 − 320) / 2 = 160
  // wide: black to 159, blue from 160 to 479, black from 480. Two pixels on either side of each
  // edge are left out, where colours may mix.
  EXPECT_EQ(frame.stray(0, 0, 158, 360, 0x000000), "");
  EXPECT_EQ(frame.stray(162, 0, 316, 360, kBlue), "");
  EXPECT_EQ(frame.stray(482, 0, 158, 360, 0x000000), "");
  EXPECT_EQ(m_record.stops, 0);
}

TEST_F(Screen, ThePointerIsDrawnWhereItIs) {
  const Window shared = make_window("Общий документ", 640, 360, 1);
  wait_managed();
  // A solid green 16×16 pointer whose hot spot is its top left corner.
  const Pixmap bits = XCreatePixmap(m_x, shared, 16, 16, 1);
  GC gc = XCreateGC(m_x, bits, 0, nullptr);
  XSetForeground(m_x, gc, 1);
  XFillRectangle(m_x, bits, gc, 0, 0, 16, 16);
  XColor green{}, black{};
  green.green = 0xffff;
  // The same all-ones bitmap is both shape and mask, so all 256 pixels are opaque and in the
  // foreground colour; the black is required by the call but never shows.
  const Cursor cursor = XCreatePixmapCursor(m_x, bits, bits, &green, &black, 0, 0);
  XDefineCursor(m_x, shared, cursor);
  XFreeGC(m_x, gc);
  // The cursor keeps what it needs, so the bitmap can go at once.
  XFreePixmap(m_x, bits);
  const auto rect = on_root(shared);
  warp(rect.x + 200, rect.y + 100);
  ASSERT_TRUE(list_sources().is_array());

  kimur_screen_start(("window:" + std::to_string(shared)).c_str(), &on_frame, &on_stop, &on_started);
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.frames >= 2; }));
  {
    std::lock_guard lock(m_record.mutex);
    const Frame& frame = m_record.kept.back();
    // The square runs from (200, 100) to (216, 116). All its edges are even, so no 2×2 chroma
    // block is shared by green and blue, and the colours can be checked right up to the edge.
    EXPECT_EQ(frame.stray(200, 100, 16, 16, 0x00ff00), "");  // the pointer's square
    EXPECT_EQ(frame.stray(198, 98, 20, 2, kBlue), "");  // above
    EXPECT_EQ(frame.stray(198, 116, 20, 2, kBlue), "");  // below
    EXPECT_EQ(frame.stray(198, 100, 2, 16, kBlue), "");  // left
    EXPECT_EQ(frame.stray(216, 100, 2, 16, kBlue), "");  // right
  }

  // The display share draws it too, at its place on the screen.
  kimur_screen_start("display:0", &on_frame, &on_stop, &on_started);
  // The frame count was already reached by the window capture, so the wait goes by the width,
  // which only the display's frames have.
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.frame_width == 1920 && r.kept.back().width == 1920; }));
  std::lock_guard lock(m_record.mutex);
  // On the screen the window may start at an odd coordinate, where edge pixels share chroma with
  // their neighbours. Two pixels are left off each side: 16 − 4 = 12.
  EXPECT_EQ(m_record.kept.back().stray(rect.x + 202, rect.y + 102, 12, 12, 0x00ff00), "");
}

TEST_F(Screen, ADisplayShareLeavesThisProgramsWindowsOut) {
  make_window("Чужое окно", 600, 400, 1, true, kGreen, 100, 100);
  // Made later and placed inside the green window, so on the real screen red hides green there.
  const Window own = make_window("Своё окно", 300, 200, static_cast<unsigned long>(getpid()), true, kRed, 250, 200);
  wait_managed();
  warp(1800, 1000);
  const auto rect = on_root(own);
  ASSERT_TRUE(list_sources().is_array());

  kimur_screen_start("display:0", &on_frame, &on_stop, &on_started);
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.frames >= 4; }));
  std::lock_guard lock(m_record.mutex);
  for (const Frame& frame : m_record.kept) {
    ASSERT_EQ(frame.width, 1920);
    // Every second pixel in both directions is enough to visit each 2×2 chroma block once.
    for (int y = 0; y < frame.height; y += 2) {
      for (int x = 0; x < frame.width; x += 2) {
        const auto c = frame.rgb(x, y);
        // Looser than Frame::is: kRed is 224, 16, 16 and falls well inside these bounds, as do
        // somewhat altered reds, while kGreen at 32, 192, 64 does not.
        ASSERT_FALSE(c[0] > 160 && c[1] < 80 && c[2] < 80) << "this program's window shows at " << frame.describe(x, y);
      }
    }
    // What lies beneath it shows in its place.
    EXPECT_EQ(frame.stray(rect.x + 20, rect.y + 20, rect.width - 40, rect.height - 40, kGreen), "");
  }
}

TEST_F(Screen, AWindowClaimingAHugeSizeIsListedWithoutPreviewAndNotCaptured) {
  // 65535 is the largest size that X's 16-bit fields can hold. At four bytes a pixel such a
  // picture would take about 17 GB.
  make_window("Огромное окно", 65535, 65535, 1);
  wait_managed();
  const json list = list_sources();
  const json* huge = find(list, "title", "Огромное окно");
  ASSERT_NE(huge, nullptr) << list;
  EXPECT_EQ((*huge)["width"], 65535);
  EXPECT_FALSE(huge->contains("thumb"));

  kimur_screen_start(huge->value("id", "").c_str(), &on_frame, &on_stop, &on_started);
  ASSERT_TRUE(m_record.wait([](Record& r) { return !r.starts.empty(); }));
  EXPECT_EQ(m_record.starts[0], (std::array<int32_t, 3>{0, 0, 0}));

  // A rectangle of that size is refused too, before anything is set aside for it.
  EXPECT_FALSE(kimur::x11::grab(m_x, DefaultRootWindow(m_x), {0, 0, 65535, 65535}));
  const auto part = kimur::x11::grab(m_x, DefaultRootWindow(m_x), {1900, 1060, 40, 40});
  ASSERT_TRUE(part);  // beyond the screen: black
  // Only the first 20×20 pixels of this 40×40 area are on the screen. The pixel looked at is the
  // last one, column 39 of row 39, which lies at (1939, 1099).
  EXPECT_EQ(part->bgrx[size_t(39 * 40 + 39) * 4], 0);
}

// Needs no X server and so does without the fixture; it sets the record pointer itself.
TEST(ScreenWithoutX, ListingAnswersTheErrorForm) {
  Record record;
  g_record = &record;
  {
    // Kept in force until the answer has arrived, because the listing may still look at the
    // variable after the call has returned.
    ScopedEnv no_display("DISPLAY", ":65000");
    kimur_screen_sources(&on_sources);
    ASSERT_TRUE(record.wait([](Record& r) { return !r.lists.empty(); }));
  }
  EXPECT_EQ(record.lists[0], R"({"error":"нет доступа к записи экрана"})");
  g_record = nullptr;
}

}  // namespace
