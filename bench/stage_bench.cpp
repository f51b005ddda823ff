// The video stage's cost beside GStreamer's own GTK video sink, in one run:
// nine 1280×720 NV12 streams at 30 frames a second, each side drawing all
// nine in a 1280×800 window (the stage under a transparent web view, the
// sinks in a 3×3 grid). Reports the process's CPU seconds per second, the
// window's paints per second and the main thread's time in each paint.
//
// Run: bench_stage [seconds per side, default 10]. Without DISPLAY it starts
// an Xvfb display of its own with openbox. The window capture's row follows.
#include "kimur_video.h"

#include "support/private_display.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1280, kHeight = 720, kStreams = 9, kFps = 30;
constexpr int kWindowW = 1280, kWindowH = 800;

constexpr std::size_t kLumaBytes = kWidth * kHeight;
constexpr std::size_t kFrameBytes = kLumaBytes * 3 / 2;

// A few NV12 frames (each its luma plane, then its chroma plane) with a
// pattern that moves, so that nothing can be cached.
struct Frames {
  std::vector<std::vector<std::uint8_t>> data;
  Frames() {
    for (int f = 0; f < 4; ++f) {
      std::vector<std::uint8_t> bytes(kFrameBytes);
      for (int row = 0; row < kHeight; ++row) {
        for (int x = 0; x < kWidth; ++x) {
          bytes[row * kWidth + x] = static_cast<std::uint8_t>(16 + (x + row + f * 40) % 220);
        }
      }
      for (std::size_t i = kLumaBytes; i < kFrameBytes; ++i) {
        bytes[i] = static_cast<std::uint8_t>(64 + (i / 2 + f * 17) % 128);
      }
      data.push_back(std::move(bytes));
    }
  }
  const std::uint8_t* luma(int f) const { return data[f].data(); }
  const std::uint8_t* chroma(int f) const { return data[f].data() + kLumaBytes; }
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs nine producers at 30 frames a second while the main loop runs;
// answers the CPU seconds per wall second.
double run_side(double seconds, const std::function<void(int stream, int frame)>& push) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  for (int s = 0; s < kStreams; ++s) {
    producers.emplace_back([&, s] {
      for (int frame = 0; !stop; ++frame) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(frame * 1'000'000LL / kFps));
        if (!stop) push(s, frame);
      }
    });
  }
  const auto until = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) g_main_context_iteration(nullptr, FALSE) || (std::this_thread::sleep_for(std::chrono::milliseconds(1)), true);
  stop = true;
  for (auto& t : producers) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return (cpu_seconds() - cpu_start) / wall;
}

void settle(std::chrono::milliseconds span) {
  const auto until = Clock::now() + span;
  while (Clock::now() < until) g_main_context_iteration(nullptr, FALSE) || (std::this_thread::sleep_for(std::chrono::milliseconds(1)), true);
}

// Paints of one side and the main thread's time in them.
struct Paints {
  int count = 0;
  double seconds = 0;
  Clock::time_point began;
};

gboolean paint_begins(GtkWidget*, cairo_t*, gpointer paints) {
  static_cast<Paints*>(paints)->began = Clock::now();
  return FALSE;
}

gboolean paint_ends(GtkWidget*, cairo_t*, gpointer paints) {
  auto* p = static_cast<Paints*>(paints);
  ++p->count;
  p->seconds += std::chrono::duration<double>(Clock::now() - p->began).count();
  return FALSE;
}

void watch_paints(GtkWidget* widget, Paints* paints) {
  g_signal_connect(widget, "draw", G_CALLBACK(&paint_begins), paints);
  g_signal_connect_after(widget, "draw", G_CALLBACK(&paint_ends), paints);
}

std::string tile_id(int s) { return "tile-" + std::to_string(s); }

}  // namespace

// ------------------------------------------------------------ window capture
// A window share's reading beside the root-window grab it replaced, in one
// run: each side reads the same 1920×1080 window as fast as one thread can,
// draws the pointer in and converts the picture into a 1920×1080 NV12 frame.
// Reports frames per second and, per frame, the CPU time of the reading
// thread and of the X server. The window lies on a display of its own, large
// enough to show it whole, so the root-window grab reads all of it too.
#include "x11_reader.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace capture_bench {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920, kHeight = 1080;

double thread_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system time of another process, from /proc.
double process_cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(text.substr(name_end + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::stoull(field);  // utime, stime
  }
  return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void run(double seconds) {
  zelt::testing::PrivateDisplay screen("2560x1440x24");
  if (const auto failure = screen.start()) {
    std::fprintf(stderr, "window capture: no display: %s\n", failure->c_str());
    return;
  }
  Display* x = XOpenDisplay(screen.name().c_str());
  if (!x) return;
  const Window root = DefaultRootWindow(x);
  // Unmanaged, so that the window manager, which may still be starting,
  // cannot take it over half-way.
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0x3060c0;
  const Window window = XCreateWindow(x, root, 100, 100, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapWindow(x, window);
  XSync(x, False);
  for (int i = 0; i < 250 && !kimur::x11::place(x, window, root).shown; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // The readers go before the connection does.
  const std::unique_ptr<Display, decltype(&XCloseDisplay)> connection(x, &XCloseDisplay);
  kimur::x11::Reader shared(x);
  kimur::x11::Reader plain(x, /*use_shared_memory=*/false);
  if (!shared.redirect(window)) {
    std::fprintf(stderr, "window capture: the window cannot be kept off the screen\n");
    return;
  }
  std::this_thread::sleep_for(kimur::x11::kRedrawTime);

  kimur::x11::Picture picture, scratch;
  std::vector<std::uint8_t> nv12;
  const std::string load_before = load_average();
  std::printf("window capture, one %dx%d window into %dx%d NV12 with the pointer, %.0f s per side:\n", kWidth, kHeight,
              kWidth, kHeight, seconds);
  const auto side = [&](const char* name, kimur::x11::Reader& reader,
                        const std::function<bool(const kimur::x11::Rect&)>& read) {
    int frames = 0, failures = 0;
    const double cpu_start = thread_cpu_seconds();
    const double server_start = process_cpu_seconds(screen.server_pid());
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
      const auto placed = kimur::x11::place(x, window, root);
      if (!read(placed.rect)) {
        ++failures;
        continue;
      }
      reader.draw_pointer(root, placed.rect, picture);
      kimur::x11::to_nv12(picture, kWidth, kHeight, nv12, scratch);
      ++frames;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = thread_cpu_seconds() - cpu_start;
    const double server = process_cpu_seconds(screen.server_pid()) - server_start;
    const double per = frames ? 1000.0 / frames : 0;
    std::printf("  %-34s %6.1f frames/s, %5.2f ms CPU/frame here + %5.2f ms in the X server%s\n", name,
                frames / wall, cpu * per, server * per, failures ? " (some reads failed)" : "");
  };
  side("root-window grab (XGetImage):", plain, [&](const kimur::x11::Rect& rect) {
    auto grabbed = kimur::x11::grab(x, root, rect);
    if (!grabbed) return false;
    picture = std::move(*grabbed);
    return true;
  });
  side("Composite window (XGetImage):", plain,
       [&](const kimur::x11::Rect&) { return plain.window(window, picture); });
  side("Composite window (XShmGetImage):", shared,
       [&](const kimur::x11::Rect&) { return shared.window(window, picture); });
  std::printf("  load average before: %s, after: %s; %ld cores\n", load_before.c_str(), load_average().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace capture_bench

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (!std::getenv("DISPLAY")) {
    if (const auto failure = zelt::testing::private_display().start()) {
      std::fprintf(stderr, "no display: %s\n", failure->c_str());
      return 1;
    }
  }
  gdk_set_allowed_backends("x11");
  gtk_init(nullptr, nullptr);
  gst_init(nullptr, nullptr);
  const Frames frames;

  // The stage: a window with a transparent web view over it, as the call window.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowW, kWindowH);
  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* view = webkit_web_view_new();
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), view);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<body style='margin:0'></body>", nullptr);
  gtk_widget_show_all(window);
  if (kimur_video_attach(view, 23 / 255.0, 24 / 255.0, 27 / 255.0) != 1) {
    std::fprintf(stderr, "stage not attached\n");
    return 1;
  }
  const double tw = kWindowW / 3.0, th = kWindowH / 3.0;
  for (int s = 0; s < kStreams; ++s) {
    kimur_video_layout(tile_id(s).c_str(), (s % 3) * tw + 2, (s / 3) * th + 2, tw - 4, th - 4, 8, 0, 0, 1, 0, 0,
                       nullptr);
  }
  settle(std::chrono::milliseconds(1000));
  Paints stage_paints;
  watch_paints(window, &stage_paints);
  const double stage_cpu = run_side(seconds, [&](int s, int frame) {
    const int f = frame % 4;
    kimur_video_frame_nv12(tile_id(s).c_str(), kWidth, kHeight, frames.luma(f), kWidth, frames.chroma(f), kWidth, 0);
  });
  const double stage_fps = stage_paints.count / seconds;
  const double stage_ms = stage_paints.count ? 1000 * stage_paints.seconds / stage_paints.count : 0;
  gtk_widget_destroy(window);
  settle(std::chrono::milliseconds(500));

  // GStreamer's GTK sink: appsrc ! videoconvert ! gtksink, nine in a grid.
  GtkWidget* sink_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(sink_window), kWindowW, kWindowH);
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_homogeneous(GTK_GRID(grid), TRUE);
  gtk_grid_set_column_homogeneous(GTK_GRID(grid), TRUE);
  gtk_container_add(GTK_CONTAINER(sink_window), grid);
  std::vector<GstElement*> pipelines;
  std::vector<GstAppSrc*> sources;
  Paints sink_paints;
  for (int s = 0; s < kStreams; ++s) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=src is-live=true format=time do-timestamp=true "
        "caps=video/x-raw,format=NV12,width=1280,height=720,framerate=30/1 "
        "! videoconvert ! gtksink name=sink sync=false",
        &error);
    if (!pipeline) {
      std::fprintf(stderr, "pipeline: %s\n", error ? error->message : "?");
      return 1;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GtkWidget* widget = nullptr;
    g_object_get(sink, "widget", &widget, nullptr);
    gtk_grid_attach(GTK_GRID(grid), widget, s % 3, s / 3, 1, 1);
    g_object_unref(widget);
    gst_object_unref(sink);
    sources.push_back(GST_APP_SRC(gst_bin_get_by_name(GST_BIN(pipeline), "src")));
    pipelines.push_back(pipeline);
  }
  gtk_widget_show_all(sink_window);
  watch_paints(sink_window, &sink_paints);
  for (auto* p : pipelines) gst_element_set_state(p, GST_STATE_PLAYING);
  settle(std::chrono::milliseconds(1000));
  sink_paints = Paints{};
  const double sink_cpu = run_side(seconds, [&](int s, int frame) {
    const int f = frame % 4;
    // The same bytes, lent to GStreamer without a copy.
    GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY,
                                                    const_cast<std::uint8_t*>(frames.luma(f)), kFrameBytes, 0,
                                                    kFrameBytes, nullptr, nullptr);
    gst_app_src_push_buffer(sources[s], buffer);
  });
  const double sink_fps = sink_paints.count / seconds;
  const double sink_ms = sink_paints.count ? 1000 * sink_paints.seconds / sink_paints.count : 0;
  for (auto* p : pipelines) {
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
  }
  for (auto* s : sources) gst_object_unref(s);
  gtk_widget_destroy(sink_window);

  std::printf("nine 1280x720 NV12 streams at %d fps, %.0f s per side, window %dx%d\n", kFps, seconds, kWindowW,
              kWindowH);
  std::printf("video stage (cairo, under a web view): %.2f CPU s/s, %.1f window paints/s, %.1f ms each\n",
              stage_cpu, stage_fps, stage_ms);
  std::printf("GStreamer videoconvert ! gtksink:      %.2f CPU s/s, %.1f window paints/s, %.1f ms each\n", sink_cpu,
              sink_fps, sink_ms);
  capture_bench::run(seconds);
  return 0;
}
