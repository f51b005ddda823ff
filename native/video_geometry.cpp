/*
 * Computes where a tile and its picture land on the stage, and which pixels they cover. A
 * Placement is checked by placement_usable, then place turns it into the TileGeometry that the
 * other functions take. Picture pixels reach the stage through picture_to_tile followed by
 * tile_to_stage, joined with Affine::after. Pixel boxes round outward where a tile might draw and
 * inward where it is surely opaque. The maps are built on default Affine values, which must be the
 * identity.
 */
#include "video_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kimur::video {

// The result applies `o` first and this map second, so the order matters. If this map doubles and
// moves by 10, and `o` moves by 3, then x0 = 2 · 3 + 10 = 16.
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

// Must come before the geometry is used: a NaN passes comparisons such as those in `hidden` and
// has no defined conversion to int. The mode is not checked; place reads an unknown one as neither
// fit nor raised.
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

// Moves a viewport shorter than the stage down to its bottom edge: a stage of 900 with vh 600
// gives 300. A vh of zero or less, or one taller than the stage, gives 0.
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
  // The matrix works in coordinates from the tile's top left corner, so this shift is applied
  // after it.
  shift.x0 = tile.frame.x;
  shift.y0 = tile.frame.y;
  if (!tile.matrix) return shift;
  // Row vectors times the matrix, as layers and CSS use it: m41, m42 move,
  // m14, m24, m44 give the perspective divisor.
  const auto& m = *tile.matrix;
  const auto project = [&](double x, double y) {
    double w = m[3] * x + m[7] * y + m[15];
    // Keeps the division finite for a point whose divisor vanishes.
    if (std::abs(w) < 1e-9) w = 1e-9;
    return Affine::Point{(m[0] * x + m[4] * y + m[12]) / w, (m[1] * x + m[5] * y + m[13]) / w};
  };
  const double w = tile.frame.w > 0 ? tile.frame.w : 1;
  const double h = tile.frame.h > 0 ? tile.frame.h : 1;
  // Three corners determine an affine map, so the fourth lands at a + b − o. That is exact when
  // the divisor is the same across the tile; under real perspective it is an approximation.
  // Dividing by the sides turns the edges into steps per tile unit.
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

// The room for the picture before it is turned, hence the swapped sides: a 320×180 tile with
// rotation 90 offers 180×320. Only the exact values 90 and 270 swap.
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
  // Fit takes the smaller scale and leaves bars, fill the larger and overflows. A 100×100 picture
  // in a 200×100 tile gives 1 or 2; at 2 it is 200 high and hangs over by 50 at top and bottom.
  const double scale = tile.fit ? std::min(sx, sy) : std::max(sx, sy);

  // Picture pixels to the picture frame's centre: scaled and centred.
  Affine centred;
  centred.xx = scale;
  centred.yy = scale;
  centred.x0 = -pw * scale / 2;
  centred.y0 = -ph * scale / 2;

  Affine mirror;
  // Mirroring comes before the turn, so it flips the picture's own left and right whatever the
  // rotation.
  if (mirrored) mirror.xx = -1;

  const double angle = rotation * std::numbers::pi / 180.0;
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  // A turn by a right angle is exact, so that edges stay on whole pixels.
  const auto snap = [](double v) { return std::abs(v) < 1e-12 ? 0.0 : v; };
  Affine turn;
  // With y pointing down, positive angles turn clockwise: at 90 the picture's x axis (1, 0) goes
  // to (0, 1), downward.
  turn.xx = snap(c);
  turn.xy = snap(-s);
  turn.yx = snap(s);
  turn.yy = snap(c);
  // The pan is added after scale and turn, so it moves the picture in tile units along the tile's
  // axes.
  turn.x0 = tile.frame.w * 0.5 + tile.pan_x;
  turn.y0 = tile.frame.h * 0.5 + tile.pan_y;
  return turn.after(mirror.after(centred));
}

// Measures how long the picture's own axes become on the stage, so the size is that of the
// unturned picture. A 1920×1080 picture in a 480×270 tile at factor 2 gives 960×540. Mirroring
// only changes signs, so false serves for both cases.
PixelSize drawn_size(const TileGeometry& tile, int width, int height, std::int32_t rotation, double scale_factor) {
  const Affine map = tile_to_stage(tile).after(picture_to_tile(tile, width, height, rotation, false));
  const auto clamp = [](double v) { return static_cast<int>(std::clamp(std::round(v), 1.0, 4096.0)); };
  const double factor = scale_factor > 0 ? scale_factor : 1;
  return PixelSize{clamp(std::max(width, 1) * std::hypot(map.xx, map.yx) * factor),
                   clamp(std::max(height, 1) * std::hypot(map.xy, map.yy) * factor)};
}

PixelRect intersection(const PixelRect& a, const PixelRect& b) {
  if (a.empty() || b.empty()) return {};
  const int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  const int right = std::min(a.x + a.w, b.x + b.w), bottom = std::min(a.y + a.h, b.y + b.h);
  // Rectangles that merely touch share no pixel and give the empty result.
  if (right <= left || bottom <= top) return {};
  return PixelRect{left, top, right - left, bottom - top};
}

// Flips top to bottom within the page: on a page from 0 to 100, a rectangle at 10 of height 20
// moves to 100 − 30 = 70. Applying it twice gives the first rectangle back.
PixelRect reflected(const PixelRect& rect, const PixelRect& page) {
  return PixelRect{rect.x, 2 * page.y + page.h - (rect.y + rect.h), rect.w, rect.h};
}

// True when `extents` is its own reflection, that is, centred vertically on the page. Comparing
// doubled centres avoids halves: 10 with height 80 and 0 with height 100 both give 100.
bool drawn_whole(const PixelRect& extents, const PixelRect& page) {
  return extents.empty() || 2 * extents.y + extents.h == 2 * page.y + page.h;
}

namespace {

// The box around the four corners of [0, w] × [0, h] under the map.
struct Extent {
  double left, top, right, bottom;
};
// A turn or mirroring can make any corner the outermost, so all four are compared.
Extent extent_of(const Affine& map, double w, double h) {
  const Affine::Point corners[] = {map.apply(0, 0), map.apply(w, 0), map.apply(0, h), map.apply(w, h)};
  Extent e{corners[0].x, corners[0].y, corners[0].x, corners[0].y};
  for (const auto& c : corners) {
    e.left = std::min(e.left, c.x);
    e.right = std::max(e.right, c.x);
    e.top = std::min(e.top, c.y);
    e.bottom = std::max(e.bottom, c.y);
  }
  return e;
}

}  // namespace

PixelRect tile_bounds(const TileGeometry& tile) {
  if (hidden(tile)) return {};
  const Extent e = extent_of(tile_to_stage(tile), tile.frame.w, tile.frame.h);
  // Far outside any window (a tile flung away by its matrix) is kept within
  // what an int holds.
  const auto whole = [](double v) { return std::clamp(v, -1e6, 1e6); };
  // Clamping precedes the cast, as a double beyond int's range has no defined conversion. Edges
  // 10.4 and 20.2 become 10 and 21, a width of 11.
  const int x = static_cast<int>(std::floor(whole(e.left)));
  const int y = static_cast<int>(std::floor(whole(e.top)));
  return PixelRect{x, y, static_cast<int>(std::ceil(whole(e.right))) - x, static_cast<int>(std::ceil(whole(e.bottom))) - y};
}

// `map` must lead from picture pixels to the stage, where the frame lies. The test uses the box
// around the mapped picture, which matches the picture itself only for turns by right angles.
bool covers_box(const TileGeometry& tile, const Affine& map, int width, int height) {
  if (tile.matrix || hidden(tile)) return false;
  const Extent e = extent_of(map, width, height);
  // Absorbs rounding errors, so a picture scaled to fit exactly still counts as covering.
  constexpr double kSlack = 1e-6;
  const Rect& f = tile.frame;
  return e.left <= f.x + kSlack && e.top <= f.y + kSlack && e.right >= f.x + f.w - kSlack &&
         e.bottom >= f.y + f.h - kSlack;
}

std::vector<PixelRect> opaque_parts(const TileGeometry& tile) {
  if (tile.matrix || hidden(tile)) return {};
  const Rect& f = tile.frame;
  const double r = std::clamp(tile.radius, 0.0, std::min(f.w, f.h) / 2);
  // Whole pixels inside [x0, x1] × [y0, y1].
  const auto inside = [](double x0, double y0, double x1, double y1) {
    const int left = static_cast<int>(std::ceil(x0)), top = static_cast<int>(std::ceil(y0));
    const PixelRect out{left, top, static_cast<int>(std::floor(x1)) - left, static_cast<int>(std::floor(y1)) - top};
    return out.empty() ? PixelRect{} : out;
  };
  std::vector<PixelRect> out;
  // Two overlapping bands leave out the corner squares: a 100×60 tile at the origin with radius 10
  // gives 100×40 at (0, 10) and 80×60 at (10, 0). With radius 0 both are the full tile.
  for (const PixelRect part : {inside(f.x, f.y + r, f.x + f.w, f.y + f.h - r), inside(f.x + r, f.y, f.x + f.w - r, f.y + f.h)}) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// Accepts maps that send each pixel axis onto an axis at length 1, mirrored or not: straight, or
// turned by 90 or 270. The offsets x0 and y0 are not looked at.
bool pixel_exact(const Affine& m) {
  const auto unit = [](double v) { return std::abs(v) < 1e-3 || std::abs(std::abs(v) - 1) < 1e-3; };
  const bool straight = std::abs(m.xy) < 1e-3 && std::abs(m.yx) < 1e-3 && std::abs(std::abs(m.xx) - 1) < 1e-3 &&
                        std::abs(std::abs(m.yy) - 1) < 1e-3;
  const bool turned = std::abs(m.xx) < 1e-3 && std::abs(m.yy) < 1e-3 && std::abs(std::abs(m.xy) - 1) < 1e-3 &&
                      std::abs(std::abs(m.yx) - 1) < 1e-3;
  return unit(m.xx) && (straight || turned);
}

}  // namespace kimur::video
