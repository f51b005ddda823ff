// The video stage: a drawing area under the call window's transparent web
// view (both in one GtkOverlay), painting one tile per video id with cairo.
// Frames are converted on the producer's thread into pooled pictures; the
// main thread only paints the latest picture of each tile.
#include "kimur_video.h"

#include "video_frames.hpp"
#include "video_geometry.hpp"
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
  Stage* stage = nullptr;  // the stage that paints it; null once removed

  // The producer's own (each tile is fed by one track or the camera).
  Scratch scratch;
  std::vector<std::shared_ptr<Picture>> pool;
  FailureLog failures;

  // Any thread.
  std::atomic<bool> mirrored{false};

  // Under g_lock: the picture to paint, and the latest placement with the
  // stage's scale factor, from which producers learn the size to scale to.
  std::shared_ptr<const Picture> latest;
  TileGeometry placed;
  double scale_factor = 1;
};

// A stage under one web view. Lives as long as its drawing area.
struct Stage {
  GtkWidget* area = nullptr;
  double red = 0, green = 0, blue = 0;
  std::vector<std::shared_ptr<Tile>> tiles;  // in the order they were created
};

// Pictures kept per tile: enough for the one being painted, the latest and
// the ones being filled, as a pool of buffers reused frame after frame.
constexpr std::size_t kPoolSize = 6;

std::mutex g_lock;
std::map<std::string, std::shared_ptr<Tile>> g_tiles;  // under g_lock

// Main thread only.
std::vector<Stage*> g_stages;
GtkWidget* g_stage = nullptr;  // the current stage's area, held
GWeakRef g_web_view;

std::atomic<bool> g_redraw_pending{false};

void on_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Frames from many threads end in one redraw of each stage.
void request_redraw() {
  if (g_redraw_pending.exchange(true)) return;
  on_main([] {
    g_redraw_pending = false;
    for (Stage* stage : g_stages) gtk_widget_queue_draw(stage->area);
  });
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
  gtk_widget_queue_draw(stage->area);
}

void rounded_rect(cairo_t* cr, double w, double h, double radius) {
  const double r = std::clamp(radius, 0.0, std::min(w, h) / 2);
  if (r <= 0) {
    cairo_rectangle(cr, 0, 0, w, h);
    return;
  }
  cairo_new_sub_path(cr);
  cairo_arc(cr, w - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, w - r, h - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

cairo_matrix_t cairo_of(const Affine& a) {
  cairo_matrix_t m;
  cairo_matrix_init(&m, a.xx, a.yx, a.xy, a.yy, a.x0, a.y0);
  return m;
}

void paint_tile(cairo_t* cr, const Tile& tile) {
  const TileGeometry& g = tile.geometry;
  if (hidden(g)) return;
  std::shared_ptr<const Picture> picture;
  {
    std::lock_guard lock(g_lock);
    picture = tile.latest;
  }
  cairo_save(cr);
  cairo_matrix_t base;
  cairo_get_matrix(cr, &base);
  const Affine tile_map = tile_to_stage(g);
  const cairo_matrix_t to_stage = cairo_of(tile_map);
  cairo_transform(cr, &to_stage);
  rounded_rect(cr, g.frame.w, g.frame.h, g.radius);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  if (picture) {
    cairo_surface_t* surface = cairo_image_surface_create_for_data(const_cast<unsigned char*>(picture->pixels.data()),
                                                                   CAIRO_FORMAT_RGB24, picture->width,
                                                                   picture->height, picture->stride());
    // The picture was scaled for this placement already (when the frame
    // came); what is left is mostly a shift, painted without resampling.
    Affine unscale;
    unscale.xx = static_cast<double>(picture->source_width) / picture->width;
    unscale.yy = static_cast<double>(picture->source_height) / picture->height;
    Affine map = tile_map
                     .after(picture_to_tile(g, picture->source_width, picture->source_height, picture->rotation,
                                            tile.mirrored.load()))
                     .after(unscale);
    const bool exact = pixel_exact(map);
    if (exact) {
      map.x0 = std::round(map.x0);
      map.y0 = std::round(map.y0);
    }
    const cairo_matrix_t to_stage_pixels = cairo_of(map);
    cairo_set_matrix(cr, &base);
    cairo_transform(cr, &to_stage_pixels);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), exact ? CAIRO_FILTER_FAST : CAIRO_FILTER_BILINEAR);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_rectangle(cr, 0, 0, picture->width, picture->height);
    cairo_fill(cr);
    // The pixels belong to the picture, which is released after this draw.
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
  }
  cairo_restore(cr);
}

gboolean on_draw(GtkWidget* area, cairo_t* cr, gpointer) {
  Stage* stage = stage_of(area);
  if (!stage) return FALSE;
  cairo_set_source_rgb(cr, stage->red, stage->green, stage->blue);
  cairo_paint(cr);
  // Raised tiles (the own floating tile) lie above all others.
  for (const bool raised : {false, true}) {
    for (const auto& tile : stage->tiles) {
      if (tile->geometry.raised == raised) paint_tile(cr, *tile);
    }
  }
  return FALSE;
}

void forget_stage(gpointer data) {
  auto* stage = static_cast<Stage*>(data);
  for (const auto& tile : stage->tiles) tile->stage = nullptr;
  g_stages.erase(std::remove(g_stages.begin(), g_stages.end(), stage), g_stages.end());
  delete stage;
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

// A pooled picture of the tile that nobody else holds, or null when all are
// in use (the frame is then dropped).
std::shared_ptr<Picture> free_picture(Tile& tile) {
  for (const auto& picture : tile.pool) {
    if (picture.use_count() == 1) return picture;
  }
  if (tile.pool.size() >= kPoolSize) return nullptr;
  tile.pool.push_back(std::make_shared<Picture>());
  return tile.pool.back();
}

// The size in pixels at which the tile draws a frame of that size.
PixelSize target_size(const Tile& tile, int width, int height, std::int32_t rotation) {
  std::lock_guard lock(g_lock);
  if (hidden(tile.placed)) return PixelSize{width, height};
  return drawn_size(tile.placed, width, height, rotation, tile.scale_factor);
}

// Hands a filled picture to the painter.
void show(Tile& tile, std::shared_ptr<Picture> picture) {
  {
    std::lock_guard lock(g_lock);
    tile.latest = std::move(picture);
  }
  request_redraw();
}

}  // namespace

bool mirror(const std::string& id) {
  const auto tile = find_tile(id);
  if (!tile) return false;
  if (!tile->mirrored.exchange(true)) request_redraw();
  return true;
}

void flush(const std::string& id) {
  const auto tile = find_tile(id);
  if (!tile) return;
  {
    std::lock_guard lock(g_lock);
    tile->latest.reset();
  }
  request_redraw();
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
  g_object_set_data_full(G_OBJECT(stage->area), "kimur-stage", stage, &forget_stage);
  g_signal_connect(stage->area, "draw", G_CALLBACK(&on_draw), nullptr);
  g_stages.push_back(stage);
  gtk_container_add(GTK_CONTAINER(overlay), stage->area);
  gtk_widget_show(stage->area);

  GtkWidget* previous = std::exchange(g_stage, GTK_WIDGET(g_object_ref(stage->area)));
  if (previous) g_object_unref(previous);
  g_weak_ref_set(&g_web_view, view);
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
    tile->geometry = place(placement, gtk_widget_get_allocated_height(tile->stage->area));
    {
      std::lock_guard lock(g_lock);
      tile->placed = tile->geometry;
      tile->scale_factor = gtk_widget_get_scale_factor(tile->stage->area);
    }
    gtk_widget_queue_draw(tile->stage->area);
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
  if (!id || !buffer) return;
  const auto tile = find_tile(id);
  if (!tile) return;
  auto picture = free_picture(*tile);
  if (!picture) return;
  bool converted = false;
  if (buffer->format == KIMUR_PIXEL_NV12) {
    const PixelSize target = target_size(*tile, buffer->width, buffer->height, rotation);
    converted = nv12_picture(buffer->width, buffer->height, buffer->planes[0], buffer->strides[0], buffer->planes[1],
                             buffer->strides[1], target.w, target.h, tile->scratch, *picture);
  } else {
    converted = to_picture(*buffer, *picture);
  }
  if (!converted) {
    log_failure(id, *tile);
    return;
  }
  picture->rotation = rotation;
  show(*tile, std::move(picture));
}

void kimur_video_frame_nv12(const char* id, int32_t width, int32_t height, const uint8_t* luma, int32_t luma_stride,
                            const uint8_t* chroma, int32_t chroma_stride, int32_t rotation) {
  if (!id || width < 1 || height < 1 || luma_stride < 1 || chroma_stride < 1) return;
  const auto tile = find_tile(id);
  if (!tile) return;
  auto picture = free_picture(*tile);
  if (!picture) return;
  const PixelSize target = target_size(*tile, width, height, rotation);
  if (!nv12_picture(width, height, luma, luma_stride, chroma, chroma_stride, target.w, target.h, tile->scratch,
                    *picture)) {
    log_failure(id, *tile);
    return;
  }
  picture->rotation = rotation;
  show(*tile, std::move(picture));
}

}  // extern "C"
