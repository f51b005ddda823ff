#include "video_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kimur::video {

Affine Affine::after(const Affine& o) const {
  Affine r;
  r.xx = xx * o.xx + xy * o.yx;
  r.xy = xx * o.xy + xy * o.yy;
  r.yx = yx * o.xx + yy * o.yx;
  r.yy = yx * o.xy + yy * o.yy;
  r.x0 = xx * o.x0 + xy * o.y0 + x0;
  r.y0 = yx * o.x0 + yy * o.y0 + y0;
  return r;
}

bool placement_usable(const Placement& p) {
  for (double v : {p.x, p.y, p.w, p.h, p.radius, p.vh, p.zoom, p.pan_x, p.pan_y}) {
    if (!std::isfinite(v)) return false;
  }
  if (p.matrix) {
    for (double v : *p.matrix) {
      if (!std::isfinite(v)) return false;
    }
  }
  return true;
}

double viewport_offset(double stage_height, double vh) { return vh > 0 ? std::max(stage_height - vh, 0.0) : 0.0; }

TileGeometry place(const Placement& p, double stage_height) {
  TileGeometry t;
  t.frame = Rect{p.x, p.y + viewport_offset(stage_height, p.vh), p.w, p.h};
  t.radius = p.radius;
  t.fit = p.mode == static_cast<std::int32_t>(Mode::Fit);
  t.raised = p.mode == static_cast<std::int32_t>(Mode::RaisedFill);
  t.zoom = std::max(p.zoom, 1.0);
  t.pan_x = p.pan_x;
  t.pan_y = p.pan_y;
  t.matrix = p.matrix;
  return t;
}

bool hidden(const TileGeometry& tile) { return tile.frame.w < 1 || tile.frame.h < 1; }

Affine tile_to_stage(const TileGeometry& tile) {
  Affine shift;
  shift.x0 = tile.frame.x;
  shift.y0 = tile.frame.y;
  if (!tile.matrix) return shift;
  // Row vectors times the matrix, as layers and CSS use it: m41, m42 move,
  // m14, m24, m44 give the perspective divisor.
  const auto& m = *tile.matrix;
  const auto project = [&](double x, double y) {
    double w = m[3] * x + m[7] * y + m[15];
    if (std::abs(w) < 1e-9) w = 1e-9;
    return Affine::Point{(m[0] * x + m[4] * y + m[12]) / w, (m[1] * x + m[5] * y + m[13]) / w};
  };
  const double w = tile.frame.w > 0 ? tile.frame.w : 1;
  const double h = tile.frame.h > 0 ? tile.frame.h : 1;
  const auto o = project(0, 0);
  const auto a = project(w, 0);
  const auto b = project(0, h);
  Affine map;
  map.xx = (a.x - o.x) / w;
  map.yx = (a.y - o.y) / w;
  map.xy = (b.x - o.x) / h;
  map.yy = (b.y - o.y) / h;
  map.x0 = o.x;
  map.y0 = o.y;
  return shift.after(map);
}

Size picture_bounds(const TileGeometry& tile, std::int32_t rotation) {
  const bool quarter = rotation == 90 || rotation == 270;
  const double w = quarter ? tile.frame.h : tile.frame.w;
  const double h = quarter ? tile.frame.w : tile.frame.h;
  return Size{w * tile.zoom, h * tile.zoom};
}

Affine picture_to_tile(const TileGeometry& tile, int width, int height, std::int32_t rotation, bool mirrored) {
  const Size bounds = picture_bounds(tile, rotation);
  const double pw = std::max(width, 1);
  const double ph = std::max(height, 1);
  const double sx = bounds.w / pw;
  const double sy = bounds.h / ph;
  const double scale = tile.fit ? std::min(sx, sy) : std::max(sx, sy);

  // Picture pixels to the picture frame's centre: scaled and centred.
  Affine centred;
  centred.xx = scale;
  centred.yy = scale;
  centred.x0 = -pw * scale / 2;
  centred.y0 = -ph * scale / 2;

  Affine mirror;
  if (mirrored) mirror.xx = -1;

  const double angle = rotation * std::numbers::pi / 180.0;
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  // A turn by a right angle is exact, so that edges stay on whole pixels.
  const auto snap = [](double v) { return std::abs(v) < 1e-12 ? 0.0 : v; };
  Affine turn;
  turn.xx = snap(c);
  turn.xy = snap(-s);
  turn.yx = snap(s);
  turn.yy = snap(c);
  turn.x0 = tile.frame.w * 0.5 + tile.pan_x;
  turn.y0 = tile.frame.h * 0.5 + tile.pan_y;
  return turn.after(mirror.after(centred));
}

PixelSize drawn_size(const TileGeometry& tile, int width, int height, std::int32_t rotation, double scale_factor) {
  const Affine map = tile_to_stage(tile).after(picture_to_tile(tile, width, height, rotation, false));
  const auto clamp = [](double v) { return static_cast<int>(std::clamp(std::round(v), 1.0, 4096.0)); };
  const double factor = scale_factor > 0 ? scale_factor : 1;
  return PixelSize{clamp(std::max(width, 1) * std::hypot(map.xx, map.yx) * factor),
                   clamp(std::max(height, 1) * std::hypot(map.xy, map.yy) * factor)};
}

bool pixel_exact(const Affine& m) {
  const auto unit = [](double v) { return std::abs(v) < 1e-3 || std::abs(std::abs(v) - 1) < 1e-3; };
  const bool straight = std::abs(m.xy) < 1e-3 && std::abs(m.yx) < 1e-3 && std::abs(std::abs(m.xx) - 1) < 1e-3 &&
                        std::abs(std::abs(m.yy) - 1) < 1e-3;
  const bool turned = std::abs(m.xx) < 1e-3 && std::abs(m.yy) < 1e-3 && std::abs(std::abs(m.xy) - 1) < 1e-3 &&
                      std::abs(std::abs(m.yx) - 1) < 1e-3;
  return unit(m.xx) && (straight || turned);
}

}  // namespace kimur::video
