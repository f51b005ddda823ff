// Where a video tile and its picture land on the stage: pure geometry, with
// no windows or drawing in it, so that every rule can be tested alone. The
// stage's coordinates have their origin at the top left with y growing
// downwards, as the page's do.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kimur::video {

// A 2D affine map in cairo's layout: x' = xx·x + xy·y + x0, y' = yx·x + yy·y + y0.
struct Affine {
  double xx = 1, yx = 0, xy = 0, yy = 1, x0 = 0, y0 = 0;

  struct Point {
    double x = 0;
    double y = 0;
  };
  Point apply(double x, double y) const { return {xx * x + xy * y + x0, yx * x + yy * y + y0}; }
  // This map after the other one: (this ∘ other)(p) = this(other(p)).
  Affine after(const Affine& other) const;
};

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// How the picture fills its tile.
enum class Mode : std::int32_t { Fill = 0, Fit = 1, RaisedFill = 2 };

// One placement as the page reports it.
struct Placement {
  double x = 0, y = 0, w = 0, h = 0, radius = 0;
  std::int32_t mode = 0;
  double vh = 0, zoom = 1, pan_x = 0, pan_y = 0;
  std::optional<std::array<double, 16>> matrix;  // m11, m12, …, m44
};

// What a tile keeps of its latest placement.
struct TileGeometry {
  Rect frame;  // the tile's box on the stage, the viewport offset included
  double radius = 0;
  bool fit = false;     // the whole picture shows (letterboxed); otherwise it fills and is cropped
  bool raised = false;  // drawn above the tiles that are not raised
  double zoom = 1;      // at least 1
  double pan_x = 0, pan_y = 0;
  std::optional<std::array<double, 16>> matrix;
};

// A placement whose numbers are not all finite cannot be drawn and is dropped.
bool placement_usable(const Placement& placement);

// How far tiles move down: the amount by which the stage is taller than the
// page's viewport (vh 0 means the page sent none).
double viewport_offset(double stage_height, double vh);

// The tile's geometry after the placement on a stage of that height.
TileGeometry place(const Placement& placement, double stage_height);

// A tile whose box is narrower or lower than one point is hidden (but kept).
bool hidden(const TileGeometry& tile);

// Tile coordinates (0…w, 0…h) to stage coordinates: a shift to the box, or
// for a tile with a matrix, the matrix applied about the tile's top-left
// corner placed at (x, y). Perspective cannot be drawn by an affine map: the
// three corners (0,0), (w,0) and (0,h) are projected exactly and the fourth
// follows from them.
Affine tile_to_stage(const TileGeometry& tile);

// The size of the picture's own frame before it is turned: the tile's size
// times the zoom, with width and height swapped for a quarter turn.
struct Size {
  double w = 0, h = 0;
  bool operator==(const Size&) const = default;
};
Size picture_bounds(const TileGeometry& tile, std::int32_t rotation);

// Picture pixels (0…width, 0…height) to tile coordinates: fitted or filled
// into the picture frame, centred at the tile's centre moved by the pan,
// mirrored left to right when asked, then turned clockwise by the rotation.
Affine picture_to_tile(const TileGeometry& tile, int width, int height, std::int32_t rotation, bool mirrored);

// The size in device pixels at which a picture of width × height is drawn
// in the tile (the stage's scale factor included), so that it can be scaled
// once, before it is painted; at least 1×1 and at most 4096×4096.
struct PixelSize {
  int w = 0, h = 0;
  bool operator==(const PixelSize&) const = default;
};
PixelSize drawn_size(const TileGeometry& tile, int width, int height, std::int32_t rotation, double scale_factor);

// A box of whole pixels in stage coordinates.
struct PixelRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
  bool operator==(const PixelRect&) const = default;
};

// The pixels both boxes hold; empty when they do not meet.
PixelRect intersection(const PixelRect& a, const PixelRect& b);

// The web view above the stage draws a partial redraw of the window upside
// down: from its frame in memory it fills the box around the redrawn part
// reflected about its own middle line, and leaves the rest of the part as
// the stage painted it. So the page covers a redraw only where the redraw
// meets its reflection, and all of it when the box around the redraw is
// centred on the page's middle line: a part redrawn together with its
// reflection.

// The box reflected about the horizontal middle line of the page's box.
PixelRect reflected(const PixelRect& rect, const PixelRect& page);

// Whether the page above draws all of a redraw with these extents: they
// are centred on the page's middle line, or empty.
bool drawn_whole(const PixelRect& extents, const PixelRect& page);

// The whole pixels the tile can paint on: the box around its four corners
// as tile_to_stage places them, rounded outwards; empty for a hidden tile.
PixelRect tile_bounds(const TileGeometry& tile);

// Whether the box [0, width] × [0, height] under the map covers the
// tile's box on the stage (a picture that leaves no letterbox or gap).
bool covers_box(const TileGeometry& tile, const Affine& map, int width, int height);

// Whole pixels that a tile whose picture covers its box paints for sure:
// its box less the rounded corners, as a cross of two boxes. None for a
// tile with a matrix or a hidden one.
std::vector<PixelRect> opaque_parts(const TileGeometry& tile);

// Whether the map moves pixels onto pixels: a shift, a quarter turn or a
// mirror at unit scale (its shift is then rounded before painting).
bool pixel_exact(const Affine& map);

}  // namespace kimur::video
