// The video stage: a drawing area under the call window's transparent web
// view (both in one GtkOverlay), painting one tile per video id with cairo.
// Frames are converted on the producer's thread into pictures scaled to the
// size they are drawn at, taken from spares that all tiles share. The main
// thread composes a tile into the stage's canvas only when it has a new
// picture or a new place, and the window redraws only that tile's part; the
// tiles show once the page above them has drawn.
#include "kimur_video.h"

#include "base/spares.hpp"
#include "video_canvas.hpp"
#include "video_frames.hpp"
#include "video_geometry.hpp"
#include "video_reveal.hpp"
#include "video_stage.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kimur::video {
namespace {

struct Stage;

// One video id's tile.
struct Tile {
  // Main thread only.
  TileGeometry geometry;
  PixelRect bounds;        // the pixels of the stage it paints on
  Stage* stage = nullptr;  // the stage that paints it; null once removed

  // The producer's own (each tile is fed by one track or the camera).
  FailureLog failures;

  // Any thread.
  std::atomic<bool> mirrored{false};

  // Under g_lock: the picture to paint, and the latest placement with the
  // stage's scale factor, from which producers learn the size to scale to;
  // whether the tile waits in g_changed.
  std::shared_ptr<const Picture> latest;
  TileGeometry placed;
  double scale_factor = 1;
  bool changed = false;
};

// A stage under one web view. Lives as long as its drawing area.
struct Stage {
  GtkWidget* area = nullptr;
  double red = 0, green = 0, blue = 0;
  std::vector<std::shared_ptr<Tile>> tiles;  // in the order they were created
  Canvas canvas;
  Reveal reveal;
  GWeakRef view;  // the web view it lies under
};

// Pictures no tile shows any more, kept for the next frame of any tile of
// the same size. A tile holds its latest picture, and for a moment the one
// being composed into the canvas and the one being filled; tiles take turns
// at the rest, so a few spares serve a whole room instead of two a tile.
struct PictureBytes {
  std::size_t operator()(const std::unique_ptr<Picture>& picture) const { return picture->pixels.capacity(); }
};
using SparePictures = zelt::Spares<std::unique_ptr<Picture>, PictureBytes>;
constexpr std::size_t kSparePictures = 4;

std::mutex g_lock;
std::map<std::string, std::shared_ptr<Tile>> g_tiles;  // under g_lock

// Main thread only.
GtkWidget* g_stage = nullptr;  // the current stage's area, held

// Tiles with a new picture (or a new look) that their stage has not redrawn
// yet; under g_lock.
std::vector<std::shared_ptr<Tile>> g_changed;

void on_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

PixelRect stage_box(const Stage& stage) {
  return PixelRect{0, 0, gtk_widget_get_allocated_width(stage.area), gtk_widget_get_allocated_height(stage.area)};
}

// The web view's box in the stage's coordinates (the two lie in one
// overlay, usually one over the other exactly); the stage's own box once
// the view is gone. Main thread.
PixelRect page_box(Stage& stage) {
  auto* view = static_cast<GtkWidget*>(g_weak_ref_get(&stage.view));
  if (!view) return stage_box(stage);
  int x = 0, y = 0;
  const bool placed = gtk_widget_translate_coordinates(view, stage.area, 0, 0, &x, &y);
  const PixelRect box{x, y, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)};
  g_object_unref(view);
  return placed ? box : stage_box(stage);
}

// Redraws that part of the window together with its reflection about the
// page's middle line: the page above draws a partial redraw upside down,
// and covers all of it only so (see drawn_whole). Without the reflection
// the stage's new pixels would lie over whatever the page draws there: the
// tiles' badges and names, the dialogs and bars. Main thread.
void redraw(Stage& stage, const PixelRect& rect) {
  const PixelRect all = stage_box(stage);
  const PixelRect part = intersection(rect, all);
  if (part.empty()) return;
  gtk_widget_queue_draw_area(stage.area, part.x, part.y, part.w, part.h);
  const PixelRect mirror = intersection(reflected(part, page_box(stage)), all);
  if (!mirror.empty() && mirror != part) gtk_widget_queue_draw_area(stage.area, mirror.x, mirror.y, mirror.w, mirror.h);
}

// That part of the stage is composed again and redrawn. Main thread.
void invalidate(Stage& stage, const PixelRect& rect) {
  const PixelRect within = intersection(rect, stage_box(stage));
  if (within.empty()) return;
  stage.canvas.invalidate(within);
  redraw(stage, within);
}

void invalidate_all(Stage& stage) {
  stage.canvas.invalidate_all();
  gtk_widget_queue_draw(stage.area);
}

// Frames from many threads: each changed tile is redrawn once in the next
// paint of its stage, and nothing else of the stage is.
void redraw_changed() {
  std::vector<std::shared_ptr<Tile>> changed;
  {
    std::lock_guard lock(g_lock);
    changed.swap(g_changed);
    for (const auto& tile : changed) tile->changed = false;
  }
  for (const auto& tile : changed) {
    if (tile->stage) invalidate(*tile->stage, tile->bounds);
  }
}

void tile_changed(const std::shared_ptr<Tile>& tile) {
  bool first = false;
  {
    std::lock_guard lock(g_lock);
    if (tile->changed) return;
    tile->changed = true;
    first = g_changed.empty();
    g_changed.push_back(tile);
  }
  if (first) on_main(&redraw_changed);
}

std::shared_ptr<Tile> find_tile(const std::string& id) {
  std::lock_guard lock(g_lock);
  const auto it = g_tiles.find(id);
  return it == g_tiles.end() ? nullptr : it->second;
}

Stage* stage_of(GtkWidget* area) { return static_cast<Stage*>(g_object_get_data(G_OBJECT(area), "kimur-stage")); }

void detach_tile(Tile& tile) {
  Stage* stage = tile.stage;
  if (!stage) return;
  auto& list = stage->tiles;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& t) { return t.get() == &tile; }), list.end());
  tile.stage = nullptr;
  invalidate(*stage, tile.bounds);
}

cairo_matrix_t cairo_of(const Affine& a) {
  cairo_matrix_t m;
  cairo_matrix_init(&m, a.xx, a.yx, a.xy, a.yy, a.x0, a.y0);
  return m;
}

// A tile's latest picture and where it lands on the stage.
struct Placed {
  const Tile* tile = nullptr;
  std::shared_ptr<const Picture> picture;  // none before the first frame
  Affine map;                              // picture pixels to stage coordinates
  bool exact = false;                      // a copy of whole pixels, without resampling
  bool covers = false;                     // it paints the tile's whole box
};

Placed place_picture(const Tile& tile, std::shared_ptr<const Picture> picture) {
  Placed out;
  out.tile = &tile;
  out.picture = std::move(picture);
  if (!out.picture) return out;
  const Picture& p = *out.picture;
  // The picture was scaled for this placement already (when the frame
  // came); what is left is mostly a shift, painted without resampling.
  Affine unscale;
  unscale.xx = static_cast<double>(p.source_width) / p.width;
  unscale.yy = static_cast<double>(p.source_height) / p.height;
  const TileGeometry& g = tile.geometry;
  out.map = tile_to_stage(g)
                .after(picture_to_tile(g, p.source_width, p.source_height, p.rotation, tile.mirrored.load()))
                .after(unscale);
  out.exact = pixel_exact(out.map);
  if (out.exact) {
    out.map.x0 = std::round(out.map.x0);
    out.map.y0 = std::round(out.map.y0);
  }
  out.covers = covers_box(g, out.map, p.width, p.height);
  return out;
}

// The tile within its rounded box: black, then the picture over it (the
// black only where the picture leaves some of the box).
void paint_tile(cairo_t* cr, const Placed& placed) {
  const TileGeometry& g = placed.tile->geometry;
  cairo_save(cr);
  cairo_matrix_t base;
  cairo_get_matrix(cr, &base);
  const cairo_matrix_t to_stage = cairo_of(tile_to_stage(g));
  cairo_transform(cr, &to_stage);
  rounded_rect(cr, g.frame.w, g.frame.h, g.radius);
  cairo_clip(cr);
  if (!placed.covers) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
  }
  if (const auto& picture = placed.picture) {
    cairo_surface_t* surface = cairo_image_surface_create_for_data(const_cast<unsigned char*>(picture->pixels.data()),
                                                                   CAIRO_FORMAT_RGB24, picture->width,
                                                                   picture->height, picture->stride());
    const cairo_matrix_t to_stage_pixels = cairo_of(placed.map);
    cairo_set_matrix(cr, &base);
    cairo_transform(cr, &to_stage_pixels);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), placed.exact ? CAIRO_FILTER_FAST : CAIRO_FILTER_BILINEAR);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_rectangle(cr, 0, 0, picture->width, picture->height);
    cairo_fill(cr);
    // The pixels belong to the picture, which is released after this draw.
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
  }
  cairo_restore(cr);
}

void fill_region(cairo_t* cr, const cairo_region_t* region) {
  for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
  }
  cairo_fill(cr);
}

// The stage within the region of the canvas: its colour, and the tiles that
// lie in it once the page shows. Every pixel is written once where a tile's
// picture covers it, not first with the colour and then with the picture.
void compose(const Stage& stage, cairo_t* cr, const cairo_region_t* region) {
  std::vector<Placed> shown;
  if (stage.reveal.showing()) {
    cairo_rectangle_int_t extents;
    cairo_region_get_extents(region, &extents);
    const PixelRect clip{extents.x, extents.y, extents.width, extents.height};
    std::vector<std::pair<const Tile*, std::shared_ptr<const Picture>>> pictures;
    {
      std::lock_guard lock(g_lock);
      // Raised tiles (the own floating tile) lie above all others.
      for (const bool raised : {false, true}) {
        for (const auto& tile : stage.tiles) {
          if (tile->geometry.raised == raised && !intersection(tile->bounds, clip).empty()) {
            pictures.emplace_back(tile.get(), tile->latest);
          }
        }
      }
    }
    for (auto& [tile, picture] : pictures) shown.push_back(place_picture(*tile, std::move(picture)));
  }
  cairo_region_t* background = cairo_region_copy(region);
  for (const Placed& placed : shown) {
    if (!placed.covers) continue;
    for (const PixelRect& part : opaque_parts(placed.tile->geometry)) {
      const cairo_rectangle_int_t r{part.x, part.y, part.w, part.h};
      cairo_region_subtract_rectangle(background, &r);
    }
  }
  cairo_set_source_rgb(cr, stage.red, stage.green, stage.blue);
  fill_region(cr, background);
  cairo_region_destroy(background);
  for (const Placed& placed : shown) paint_tile(cr, placed);
}

gboolean on_draw(GtkWidget* area, cairo_t* cr, gpointer) {
  Stage* stage = stage_of(area);
  if (!stage) return FALSE;
  // A redraw that the stage did not ask for (the window uncovered in part)
  // may leave some of the page undrawn over the stage: the next paint draws
  // it again with its reflection, which the page covers whole.
  // (Only while the page lies within the stage, where a reflection does too:
  // a part redrawn with its reflection then never asks for more.)
  GdkRectangle clip;
  const PixelRect page = page_box(*stage);
  if (intersection(page, stage_box(*stage)) == page && gdk_cairo_get_clip_rectangle(cr, &clip)) {
    const PixelRect asked = intersection(PixelRect{clip.x, clip.y, clip.width, clip.height}, page);
    if (!drawn_whole(asked, page)) redraw(*stage, asked);
  }
  stage->canvas.paint(area, cr,
                      [stage](cairo_t* canvas, const cairo_region_t* region) { compose(*stage, canvas, region); });
  return FALSE;
}

void forget_stage(gpointer data) {
  auto* stage = static_cast<Stage*>(data);
  for (const auto& tile : stage->tiles) tile->stage = nullptr;
  g_weak_ref_clear(&stage->view);
  delete stage;
}

// --- showing the tiles once the page has drawn ------------------------------

// Resolves after the page has rendered a frame and then started the next,
// so the frame's paint has reached this process before the answer does. It
// runs in a script world of its own, which the page's scripts do not see.
constexpr char kFrameProbe[] =
    "await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)));";

struct Probe {
  GWeakRef area;
  std::uint64_t page = 0;
};

void on_probe_done(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
  // A page that cannot be asked (scripts off, a page gone) is not waited for.
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    g_object_unref(value);
  }
  g_clear_error(&error);
  GtkWidget* area = GTK_WIDGET(g_weak_ref_get(&probe->area));
  g_weak_ref_clear(&probe->area);
  if (!area) return;
  Stage* stage = stage_of(area);
  if (stage && stage->reveal.probe_done(probe->page)) invalidate_all(*stage);
  g_object_unref(area);
}

void start_probe(Stage& stage, std::optional<std::uint64_t> page) {
  if (!page) return;
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&stage.view));
  auto* probe = new Probe;
  g_weak_ref_init(&probe->area, stage.area);
  probe->page = *page;
  if (!view) {
    // The view is gone: nothing above the stage to wait for.
    g_weak_ref_clear(&probe->area);
    delete probe;
    if (stage.reveal.probe_done(*page)) invalidate_all(stage);
    return;
  }
  webkit_web_view_call_async_javascript_function(view, kFrameProbe, -1, nullptr, "kimur-stage", nullptr, nullptr,
                                                 &on_probe_done, probe);
  g_object_unref(view);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer area) {
  Stage* stage = stage_of(GTK_WIDGET(area));
  if (!stage) return;
  if (event == WEBKIT_LOAD_STARTED) {
    // A new page: its tiles wait until it has drawn.
    stage->reveal.load_started();
    invalidate_all(*stage);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    start_probe(*stage, stage->reveal.load_finished());
  }
}

// The overlay in which the stage lies under the web view: the web view's own
// parent when it is an overlay child already, else one put in its place.
GtkOverlay* overlay_for(GtkWidget* view) {
  GtkWidget* parent = gtk_widget_get_parent(view);
  if (GTK_IS_OVERLAY(parent) && gtk_bin_get_child(GTK_BIN(parent)) != view) return GTK_OVERLAY(parent);
  if (!GTK_IS_CONTAINER(parent)) return nullptr;
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(parent), view);
  GtkOverlay* overlay = GTK_IS_OVERLAY(parent) ? GTK_OVERLAY(parent) : nullptr;
  if (!overlay) {
    overlay = GTK_OVERLAY(gtk_overlay_new());
    gtk_container_add(GTK_CONTAINER(parent), GTK_WIDGET(overlay));
    gtk_widget_show(GTK_WIDGET(overlay));
  }
  gtk_overlay_add_overlay(overlay, view);
  g_object_unref(view);
  return overlay;
}

void log_failure(const std::string& id, Tile& tile) {
  if (const auto count = tile.failures.failed(FailureLog::Clock::now())) {
    std::fprintf(stderr, "[zelt] слой видео: сбой (%d за 5 с): кадр %s не переведён в RGB\n", *count, id.c_str());
  }
}

SparePictures& spare_pictures() {
  // Never destroyed: producers may still let go of pictures while the process exits.
  static auto* spares = new SparePictures(kSparePictures, PictureBytes{});
  return *spares;
}

// A picture to fill at that size: a spare one or a new one. It goes back to
// the spares once its last holder lets go of it.
std::shared_ptr<Picture> free_picture(PixelSize size) {
  const std::size_t bytes = size.w > 0 && size.h > 0 ? static_cast<std::size_t>(size.w) * size.h * 4 : 0;
  auto picture = bytes > 0 ? spare_pictures().take(bytes) : nullptr;
  if (!picture) picture = std::make_unique<Picture>();
  return std::shared_ptr<Picture>(picture.release(),
                                  [](Picture* done) { spare_pictures().keep(std::unique_ptr<Picture>(done)); });
}

// The conversion's working memory, one a producing thread: a thread converts
// one frame at a time, and the threads are few where the tiles are many.
Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// The size in pixels at which the tile draws a frame of that size.
PixelSize target_size(const Tile& tile, int width, int height, std::int32_t rotation) {
  std::lock_guard lock(g_lock);
  if (hidden(tile.placed)) return PixelSize{width, height};
  return drawn_size(tile.placed, width, height, rotation, tile.scale_factor);
}

// Hands a filled picture to the painter; the one it replaces goes back to
// the spares outside the lock.
void show(const std::shared_ptr<Tile>& tile, std::shared_ptr<Picture> picture) {
  std::shared_ptr<const Picture> replaced;
  {
    std::lock_guard lock(g_lock);
    replaced = std::exchange(tile->latest, std::move(picture));
  }
  tile_changed(tile);
}

}  // namespace

bool mirror(const std::string& id) {
  const auto tile = find_tile(id);
  if (!tile) return false;
  if (!tile->mirrored.exchange(true)) tile_changed(tile);
  return true;
}

void flush(const std::string& id) {
  const auto tile = find_tile(id);
  if (!tile) return;
  std::shared_ptr<const Picture> dropped;
  {
    std::lock_guard lock(g_lock);
    dropped = std::exchange(tile->latest, nullptr);
  }
  tile_changed(tile);
}

GtkWidget* current_stage() { return g_stage; }

}  // namespace kimur::video

using namespace kimur::video;

extern "C" {

int32_t kimur_video_attach(void* web_view, double red, double green, double blue) {
  if (!web_view || !GTK_IS_WIDGET(web_view)) return 0;
  GtkWidget* view = GTK_WIDGET(web_view);
  if (!gtk_widget_get_parent(view)) return 0;
  if (WEBKIT_IS_WEB_VIEW(view)) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  }
  GtkOverlay* overlay = overlay_for(view);
  if (!overlay) return 0;
  // The same web view attached again gets a new stage in place of its old one.
  if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(overlay))) gtk_container_remove(GTK_CONTAINER(overlay), old);

  auto* stage = new Stage;
  stage->area = gtk_drawing_area_new();
  stage->red = red;
  stage->green = green;
  stage->blue = blue;
  g_weak_ref_init(&stage->view, view);
  g_object_set_data_full(G_OBJECT(stage->area), "kimur-stage", stage, &forget_stage);
  g_signal_connect(stage->area, "draw", G_CALLBACK(&on_draw), nullptr);
  if (WEBKIT_IS_WEB_VIEW(view)) {
    // Tiles wait for the page: its load (unless it has finished already),
    // its first layout report and a frame drawn after both.
    if (!webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view))) (void)stage->reveal.load_finished();
    g_signal_connect_object(view, "load-changed", G_CALLBACK(&on_load_changed), stage->area, GConnectFlags(0));
  } else {
    stage->reveal = Reveal::shown();
  }
  gtk_container_add(GTK_CONTAINER(overlay), stage->area);
  gtk_widget_show(stage->area);

  GtkWidget* previous = std::exchange(g_stage, GTK_WIDGET(g_object_ref(stage->area)));
  if (previous) g_object_unref(previous);
  return 1;
}

void kimur_video_layout(const char* id, double x, double y, double w, double h, double radius, int32_t mode,
                        double vh, double zoom, double pan_x, double pan_y, const double* matrix) {
  if (!id) return;
  Placement placement{x, y, w, h, radius, mode, vh, zoom, pan_x, pan_y, std::nullopt};
  if (matrix) {
    std::array<double, 16> values;
    std::copy(matrix, matrix + 16, values.begin());
    placement.matrix = values;
  }
  if (!placement_usable(placement)) return;
  on_main([id = std::string(id), placement] {
    if (!g_stage) return;
    Stage* stage = stage_of(g_stage);
    if (!stage) return;
    std::shared_ptr<Tile> tile;
    {
      std::lock_guard lock(g_lock);
      auto& slot = g_tiles[id];
      if (!slot) slot = std::make_shared<Tile>();
      tile = slot;
    }
    if (!tile->stage) {
      tile->stage = stage;
      stage->tiles.push_back(tile);
    }
    const PixelRect before = tile->bounds;
    tile->geometry = place(placement, gtk_widget_get_allocated_height(tile->stage->area));
    tile->bounds = tile_bounds(tile->geometry);
    {
      std::lock_guard lock(g_lock);
      tile->placed = tile->geometry;
      tile->scale_factor = gtk_widget_get_scale_factor(tile->stage->area);
    }
    invalidate(*tile->stage, before);
    invalidate(*tile->stage, tile->bounds);
    start_probe(*tile->stage, tile->stage->reveal.layout_reported());
  });
}

void kimur_video_remove(const char* id) {
  if (!id) return;
  std::shared_ptr<Tile> tile;
  {
    std::lock_guard lock(g_lock);
    const auto it = g_tiles.find(id);
    if (it == g_tiles.end()) return;
    tile = std::move(it->second);
    g_tiles.erase(it);
  }
  on_main([tile] { detach_tile(*tile); });
}

void kimur_video_clear(void) {
  std::map<std::string, std::shared_ptr<Tile>> taken;
  {
    std::lock_guard lock(g_lock);
    taken.swap(g_tiles);
  }
  on_main([taken = std::move(taken)] {
    for (const auto& [_, tile] : taken) detach_tile(*tile);
  });
}

void kimur_video_frame(const char* id, const kimur_pixel_buffer* buffer, int32_t rotation) {
  if (!id || !buffer || buffer->width < 1 || buffer->height < 1) return;
  const auto tile = find_tile(id);
  if (!tile) return;
  const PixelSize target = target_size(*tile, buffer->width, buffer->height, rotation);
  auto picture = free_picture(target);
  const bool converted = scaled_picture(*buffer, target.w, target.h, thread_scratch(), *picture);
  if (!converted) {
    log_failure(id, *tile);
    return;
  }
  picture->rotation = rotation;
  show(tile, std::move(picture));
}

void kimur_video_frame_nv12(const char* id, int32_t width, int32_t height, const uint8_t* luma, int32_t luma_stride,
                            const uint8_t* chroma, int32_t chroma_stride, int32_t rotation) {
  if (!id || width < 1 || height < 1 || luma_stride < 1 || chroma_stride < 1) return;
  const auto tile = find_tile(id);
  if (!tile) return;
  const PixelSize target = target_size(*tile, width, height, rotation);
  auto picture = free_picture(target);
  if (!nv12_picture(width, height, luma, luma_stride, chroma, chroma_stride, target.w, target.h, thread_scratch(),
                    *picture)) {
    log_failure(id, *tile);
    return;
  }
  picture->rotation = rotation;
  show(tile, std::move(picture));
}

}  // extern "C"
