// The video stage's rules without a window: where tiles and pictures land,
// how lent NV12 planes are copied and converted, and how often failures are
// logged.
#include "video_frames.hpp"
#include "video_geometry.hpp"
#include "video_reveal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace kimur::video;

// Sets only the box; every other field keeps the default Placement gives it. The tables lean on
// those defaults: a row that never sets vh expects no vertical offset, and one that never sets
// zoom expects 1.
Placement at(double x, double y, double w, double h) {
  Placement p;
  p.x = x;
  p.y = y;
  p.w = w;
  p.h = h;
  return p;
}

// One row of the placements table: the input placement and stage height, then what place() and
// hidden() must make of them. The frame is in stage coordinates, so it already includes any
// vertical offset.
struct PlaceCase {
  const char* name;
  Placement placement;
  double stage_height;
  Rect frame;
  double zoom;
  bool hidden;
  bool fit;
  bool raised;
};

TEST(VideoGeometry, PlacementsTable) {
  // Takes the placement by value, so each row alters its own copy. The generic second parameter
  // accepts a different lambda type from each row.
  auto with = [](Placement p, auto change) {
    change(p);
    return p;
  };
  // The offset is the stage height less vh, and never below zero. In the first row 800 - 772 = 28,
  // so y = 100 becomes 128; with vh = 900 the difference is -100 and y stays 100. A tile is hidden
  // by its size alone: 0.5 wide hides it although it is 90 high, while exactly 1 by 1 still shows.
  const std::vector<PlaceCase> cases = {
      {"stage taller than the page's viewport moves tiles down", with(at(10, 100, 200, 150), [](auto& p) { p.vh = 772; }),
       800, {10, 128, 200, 150}, 1, false, false, false},
      {"no viewport height: no offset", at(10, 100, 200, 150), 800, {10, 100, 200, 150}, 1, false, false, false},
      {"viewport taller than the stage: no offset", with(at(10, 100, 200, 150), [](auto& p) { p.vh = 900; }), 800,
       {10, 100, 200, 150}, 1, false, false, false},
      {"zoom below 1 is 1", with(at(0, 0, 100, 100), [](auto& p) { p.zoom = 0.5; }), 800, {0, 0, 100, 100}, 1, false,
       false, false},
      {"zoom 2 stays", with(at(0, 0, 100, 100), [](auto& p) { p.zoom = 2; }), 800, {0, 0, 100, 100}, 2, false, false,
       false},
      {"zero size hides", at(40, 50, 0, 0), 800, {40, 50, 0, 0}, 1, true, false, false},
      {"below one point wide hides", at(40, 50, 0.5, 90), 800, {40, 50, 0.5, 90}, 1, true, false, false},
      {"one point square shows", at(40, 50, 1, 1), 800, {40, 50, 1, 1}, 1, false, false, false},
      {"mode 1 fits", with(at(0, 0, 10, 10), [](auto& p) { p.mode = 1; }), 800, {0, 0, 10, 10}, 1, false, true, false},
      {"mode 2 fills and is raised", with(at(0, 0, 10, 10), [](auto& p) { p.mode = 2; }), 800, {0, 0, 10, 10}, 1,
       false, false, true},
      {"another mode fills", with(at(0, 0, 10, 10), [](auto& p) { p.mode = 7; }), 800, {0, 0, 10, 10}, 1, false, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(placement_usable(c.placement));
    const TileGeometry tile = place(c.placement, c.stage_height);
    // Frames and zooms are compared exactly, which works because the inputs are whole numbers or
    // halves that a double holds without rounding.
    EXPECT_EQ(tile.frame, c.frame);
    EXPECT_EQ(tile.zoom, c.zoom);
    EXPECT_EQ(hidden(tile), c.hidden);
    EXPECT_EQ(tile.fit, c.fit);
    EXPECT_EQ(tile.raised, c.raised);
  }
}

TEST(VideoGeometry, NonFinitePlacementsAreUnusable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Both infinities are tried as well as NaN, since a check against an upper limit alone would let
  // minus infinity through.
  for (double bad : {nan, inf, -inf}) {
    // Indices 0 to 8 pick one of the nine plain doubles and 9 stands for the matrix, so each pass
    // spoils exactly one field of an otherwise good placement.
    for (int field = 0; field < 10; ++field) {
      Placement p = at(1, 2, 3, 4);
      // The pointers refer to this pass's p, so the array has to be built again for each fresh
      // placement.
      double* fields[] = {&p.x, &p.y, &p.w, &p.h, &p.radius, &p.vh, &p.zoom, &p.pan_x, &p.pan_y};
      if (field < 9) {
        *fields[field] = bad;
      } else {
        // Only the last of the sixteen entries is bad and the rest are finite zeros, so a check
        // that stopped early in the matrix would miss it.
        std::array<double, 16> m{};
        m[15] = bad;
        p.matrix = m;
      }
      EXPECT_FALSE(placement_usable(p)) << "field " << field << " = " << bad;
    }
  }
}

// The bounds are the box the picture has to fill, measured along the picture's own axes. At 90 and
// 270 degrees width and height change places, and zoom multiplies both: a 200×300 tile at zoom 2
// is 400×600, which reads as 600×400 for a picture turned by 90.
TEST(VideoGeometry, QuarterTurnsSwapThePictureBounds) {
  TileGeometry tile = place(at(0, 0, 200, 300), 800);
  EXPECT_EQ(picture_bounds(tile, 0), (Size{200, 300}));
  EXPECT_EQ(picture_bounds(tile, 90), (Size{300, 200}));
  EXPECT_EQ(picture_bounds(tile, 180), (Size{200, 300}));
  EXPECT_EQ(picture_bounds(tile, 270), (Size{300, 200}));
  tile.zoom = 2;
  EXPECT_EQ(picture_bounds(tile, 90), (Size{600, 400}));
}

// The expected points come from divisions such as 300 / 720 that a double can't hold exactly,
// hence a small tolerance instead of equality.
void expect_point(Affine::Point p, double x, double y) {
  EXPECT_NEAR(p.x, x, 1e-6);
  EXPECT_NEAR(p.y, y, 1e-6);
}

TEST(VideoGeometry, PicturesFillFitTurnMirrorZoomAndPan) {
  // Fill: a 16:9 picture in a portrait tile is cropped at its sides, centred.
  TileGeometry tile = place(at(0, 0, 200, 300), 800);
  // Filling takes the larger of 200 / 1280 and 300 / 720. At that scale the picture is about 533
  // wide, so its left edge lands near -167, outside the tile, while its top edge meets the tile's
  // at 0.
  const double fill = 300.0 / 720;
  expect_point(picture_to_tile(tile, 1280, 720, 0, false).apply(640, 360), 100, 150);
  expect_point(picture_to_tile(tile, 1280, 720, 0, false).apply(0, 0), 100 - 640 * fill, 0);

  // Fit: the same picture letterboxed in a square tile.
  Placement square = at(0, 0, 100, 100);
  square.mode = 1;
  tile = place(square, 800);
  // Fitting takes the smaller scale, 100 / 1280. The picture is then 56.25 high, which puts its
  // top at 21.875 and its bottom at 78.125, with equal bands above and below.
  expect_point(picture_to_tile(tile, 1280, 720, 0, false).apply(0, 0), 0, 50 - 360 * (100.0 / 1280));
  expect_point(picture_to_tile(tile, 1280, 720, 0, false).apply(1280, 720), 100, 50 + 360 * (100.0 / 1280));

  // A quarter turn clockwise: the picture's top-left corner goes to the top
  // right; the turned picture fills the 200×300 tile.
  tile = place(at(0, 0, 200, 300), 800);
  const double turned = 200.0 / 720;  // max(300 / 1280, 200 / 720)
  // Measured from its centre the corner is (-640, -360), and a clockwise quarter turn makes that
  // (360, -640). Scaled by 200 / 720 it lands at x = 200, exactly the tile's right edge, and at y
  // of about -28, cropped above the top.
  expect_point(picture_to_tile(tile, 1280, 720, 90, false).apply(0, 0), 100 + 360 * turned, 150 - 640 * turned);
  expect_point(picture_to_tile(tile, 1280, 720, 90, false).apply(640, 360), 100, 150);

  // Mirrored: left and right change places.
  tile = place(at(0, 0, 1280, 720), 800);
  expect_point(picture_to_tile(tile, 1280, 720, 0, true).apply(0, 360), 1280, 360);
  expect_point(picture_to_tile(tile, 1280, 720, 0, false).apply(0, 360), 0, 360);

  // Zoom 2 with a pan of 10 points to the right.
  Placement zoomed = at(0, 0, 100, 100);
  zoomed.zoom = 2;
  zoomed.pan_x = 10;
  tile = place(zoomed, 800);
  // Zoom works about the tile's centre and the pan is added afterwards, unscaled. The centre moves
  // from 50 to 60, not to 70, and the corner goes to 50 - 50 × 2 + 10 = -40.
  expect_point(picture_to_tile(tile, 100, 100, 0, false).apply(50, 50), 60, 50);
  expect_point(picture_to_tile(tile, 100, 100, 0, false).apply(0, 0), -40, -50);
}

TEST(VideoGeometry, TilesWithAMatrixTurnAboutTheirTopLeftCorner) {
  TileGeometry tile = place(at(5, 7, 100, 50), 800);
  expect_point(tile_to_stage(tile).apply(0, 0), 5, 7);
  expect_point(tile_to_stage(tile).apply(100, 50), 105, 57);

  // Scaled by 2 and moved by (10, 20), placed at (5, 7).
  std::array<double, 16> m{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 10, 20, 0, 1};
  tile.matrix = m;
  expect_point(tile_to_stage(tile).apply(0, 0), 15, 27);
  expect_point(tile_to_stage(tile).apply(100, 50), 215, 127);

  // Perspective: the corners on the tile's top and left edges are projected exactly.
  m = {1, 0, 0, 0.001, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  tile.matrix = m;
  expect_point(tile_to_stage(tile).apply(100, 0), 5 + 100 / 1.1, 7);
  expect_point(tile_to_stage(tile).apply(0, 50), 5, 57);
}

TEST(VideoGeometry, PicturesAreScaledToTheSizeTheyAreDrawnAt) {
  struct Case {
    const char* name;
    Placement placement;
    int width, height, rotation;
    double factor;
    PixelSize size;
  };
  Placement fit = at(0, 0, 160, 120);
  fit.mode = 1;
  Placement zoomed = at(0, 0, 200, 150);
  zoomed.zoom = 2;
  Placement carousel = at(0, 0, 200, 150);
  carousel.matrix = std::array<double, 16>{0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // Sizes are rounded to whole pixels after all scales are multiplied. Filling 200×150 with
  // 1280×720 uses 150 / 720, giving 266.67×150 and so 267×150; a factor or zoom of 2 gives
  // 533×300, and the 0.5 matrix 133×75. The turned row stays in the picture's own axes: 1280 × 200
  // / 720 = 355.6, so 356×200.
  const std::vector<Case> cases = {
      {"filled: cropped to the tile's height", at(0, 0, 200, 150), 1280, 720, 0, 1, {267, 150}},
      {"fitted: letterboxed", fit, 64, 36, 0, 1, {160, 90}},
      {"turned a quarter: the picture's own axes", at(0, 0, 200, 300), 1280, 720, 90, 1, {356, 200}},
      {"twice the pixels on a doubled screen", at(0, 0, 200, 150), 1280, 720, 0, 2, {533, 300}},
      {"zoomed", zoomed, 1280, 720, 0, 1, {533, 300}},
      {"a carousel matrix shrinks it", carousel, 1280, 720, 0, 1, {133, 75}},
      {"never below one pixel", at(0, 0, 0.001, 0.001), 1280, 720, 0, 1, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drawn_size(place(c.placement, 800), c.width, c.height, c.rotation, c.factor), c.size);
  }
  // Moving by any amount, even half a pixel, still counts as pixel exact; only scale and angle
  // decide.
  Affine shift;
  shift.x0 = 10.5;
  EXPECT_TRUE(pixel_exact(shift));
  Affine turned{0, 1, -1, 0, 5, 5};
  EXPECT_TRUE(pixel_exact(turned));
  Affine doubled{2, 0, 0, 2, 0, 0};
  EXPECT_FALSE(pixel_exact(doubled));
  // Each axis here has a length of almost 1, as 0.99² + 0.14² = 0.9997, so looking at the scale
  // alone would accept it. The tilt must rule it out.
  Affine tilted{0.99, 0.14, -0.14, 0.99, 0, 0};
  EXPECT_FALSE(pixel_exact(tilted));
}

TEST(VideoGeometry, TilesRedrawTheWholePixelsAroundThem) {
  struct Case {
    const char* name;
    Placement placement;
    PixelRect bounds;
  };
  Placement offset = at(10, 100, 200, 150);
  offset.vh = 772;  // on a stage 800 high: 28 lower
  Placement turned = at(100, 50, 100, 50);
  // This maps (x, y) to (-y, x), so the 100×50 box spans -50 to 0 across and 0 to 100 down from
  // its corner at (100, 50). That gives the expected {50, 50, 50, 100}.
  turned.matrix = std::array<double, 16>{0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // a quarter turn
  Placement flung = at(0, 0, 100, 100);
  // A move of 1e12 doesn't fit in an int. The table expects the left and right edges both held at
  // 1000000, which leaves a width of 0.
  flung.matrix = std::array<double, 16>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1e12, 0, 0, 1};
  // Edges are rounded, not sizes: 10.5 to 40.5 becomes 10 to 41, so a tile 30 wide needs 31
  // pixels. Rounding the size instead would leave part of the last column undrawn.
  const std::vector<Case> cases = {
      {"whole numbers", at(10, 20, 30, 40), {10, 20, 30, 40}},
      {"fractions round outwards", at(10.5, 20.25, 30, 40), {10, 20, 31, 41}},
      {"the viewport offset counts", offset, {10, 128, 200, 150}},
      {"hidden: nothing", at(10, 20, 0, 0), {}},
      {"a matrix turns it about its corner", turned, {50, 50, 50, 100}},
      {"far away stays within an int", flung, {1000000, 0, 0, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tile_bounds(place(c.placement, 800)), c.bounds);
  }
  EXPECT_EQ(intersection({0, 0, 10, 10}, {5, 5, 10, 10}), (PixelRect{5, 5, 5, 5}));
  // Rectangles that only share an edge have no pixel in common, so the result counts as empty.
  EXPECT_TRUE(intersection({0, 0, 10, 10}, {10, 0, 10, 10}).empty());
  EXPECT_TRUE(intersection({0, 0, 10, 10}, {}).empty());
}

TEST(VideoGeometry, ARedrawWithItsReflectionIsCentredOnThePage) {
  // The page's box: 400 high from the top of the stage, or from 30 down.
  const PixelRect page{0, 0, 600, 400};
  const PixelRect lower{0, 30, 600, 400};
  struct Case {
    const char* name;
    PixelRect rect, page, mirror;
    bool whole;  // drawn whole by the page as it is
  };
  // The reflected top is twice the page's top plus its height, less the part's own top and height.
  // The first row gives 400 - 82 - 200 = 118, and on the lower page 60 + 400 - 82 - 200 = 178. A
  // part is drawn whole only when it is its own reflection.
  const std::vector<Case> cases = {
      {"a tile moved 18 up from the middle", {100, 82, 300, 200}, page, {100, 118, 300, 200}, false},
      {"a tile on the middle line", {100, 100, 300, 200}, page, {100, 100, 300, 200}, true},
      {"the top edge", {0, 0, 600, 10}, page, {0, 390, 600, 10}, false},
      {"the whole page", {0, 0, 600, 400}, page, {0, 0, 600, 400}, true},
      {"odd heights", {5, 7, 10, 3}, page, {5, 390, 10, 3}, false},
      {"a page lower on the stage", {100, 82, 300, 200}, lower, {100, 178, 300, 200}, false},
      {"its middle line", {0, 130, 10, 200}, lower, {0, 130, 10, 200}, true},
      {"nothing", {}, page, {0, 400, 0, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reflected(c.rect, c.page), c.mirror);
    // Reflecting twice must return the part that went in, including the empty one, whose
    // reflection sits at y = 400.
    EXPECT_EQ(reflected(c.mirror, c.page), c.rect);
    EXPECT_EQ(drawn_whole(c.rect, c.page), c.whole);
    // The box around a part and its reflection is always drawn whole.
    const PixelRect& a = c.rect;
    const PixelRect& b = c.mirror;
    // The first row spans 82 to 318, a height of 236, and 400 - 82 - 236 is 82 again, so the
    // joined box is centred on the page.
    const int top = std::min(a.y, b.y), bottom = std::max(a.y + a.h, b.y + b.h);
    EXPECT_TRUE(drawn_whole({a.x, top, a.w, bottom - top}, c.page));
  }
}

TEST(VideoGeometry, ACoveringPictureLeavesOnlyTheRoundedCornersToTheStage) {
  // Filled: a 16:9 picture covers a square tile; fitted it leaves bands.
  Placement square = at(10, 20, 100, 100);
  const TileGeometry filled = place(square, 800);
  square.mode = 1;
  const TileGeometry fitted = place(square, 800);
  // The maps are joined right to left: picture to tile first, then tile to stage. covers_box needs
  // the whole path, because it compares the picture with the tile's box on the stage.
  const auto on_stage = [](const TileGeometry& tile) {
    return tile_to_stage(tile).after(picture_to_tile(tile, 160, 90, 0, false));
  };
  EXPECT_TRUE(covers_box(filled, on_stage(filled), 160, 90));
  EXPECT_FALSE(covers_box(fitted, on_stage(fitted), 160, 90));
  // A pan that uncovers an edge, and a tile with a matrix, are not covered.
  Placement panned = at(10, 20, 100, 100);
  // At scale 1 the 100×100 picture just fills the tile, so a pan of 30 to the right leaves a strip
  // 30 wide bare at the left.
  panned.pan_x = 30;
  const TileGeometry moved = place(panned, 800);
  EXPECT_FALSE(covers_box(moved, tile_to_stage(moved).after(picture_to_tile(moved, 100, 100, 0, false)), 100, 100));
  TileGeometry turned = filled;
  // This is the identity, which moves nothing. The tile still counts as not covered, so it is the
  // presence of a matrix that decides and not its effect.
  turned.matrix = std::array<double, 16>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_FALSE(covers_box(turned, on_stage(turned), 160, 90));

  // What such a tile paints for sure: its box less the corners' radius.
  Placement rounded = at(10.5, 20, 100, 50);
  rounded.radius = 12;
  // Two overlapping parts avoid the corners: one the full width less the radius at top and bottom,
  // one the full height less it at the sides. Edges round inwards here, the reverse of
  // tile_bounds: 10.5 to 110.5 becomes 11 to 110, and 22.5 to 98.5 becomes 23 to 98. With no
  // radius both parts equal the box.
  EXPECT_EQ(opaque_parts(place(rounded, 800)),
            (std::vector<PixelRect>{{11, 32, 99, 26}, {23, 20, 75, 50}}));
  EXPECT_EQ(opaque_parts(place(at(0, 0, 40, 30), 800)), (std::vector<PixelRect>{{0, 0, 40, 30}, {0, 0, 40, 30}}));
  EXPECT_TRUE(opaque_parts(turned).empty());
  EXPECT_TRUE(opaque_parts(place(at(0, 0, 0, 0), 800)).empty());
}

TEST(VideoReveal, TilesShowOnceThePageHasLoadedReportedAndDrawn) {
  // Loaded, then reported: one probe, and the tiles show when it comes back.
  Reveal reveal;
  // No layout has been reported yet, so the end of the load alone starts no probe.
  EXPECT_FALSE(reveal.load_finished());
  EXPECT_FALSE(reveal.showing());
  const auto probe = reveal.layout_reported();
  ASSERT_TRUE(probe);
  EXPECT_FALSE(reveal.layout_reported()) << "one probe at a time";
  EXPECT_FALSE(reveal.showing());
  EXPECT_TRUE(reveal.probe_done(*probe));
  EXPECT_TRUE(reveal.showing());
  EXPECT_FALSE(reveal.layout_reported()) << "no probes once showing";

  // Reported before the load has finished: the probe starts with the load's end.
  Reveal early;
  EXPECT_FALSE(early.layout_reported());
  // Whichever of the two events comes second hands out the probe, so a caller has to look at the
  // result of both calls.
  EXPECT_TRUE(early.load_finished());

  // A new page hides the tiles; the old page's probe changes nothing.
  early.load_started();
  EXPECT_FALSE(early.showing());
  Reveal reloaded;
  (void)reloaded.load_finished();
  const auto old_probe = reloaded.layout_reported();
  ASSERT_TRUE(old_probe);
  reloaded.load_started();
  // The probe was handed out before the new load began, so its answer says nothing about the new
  // page and must not reveal the tiles.
  EXPECT_FALSE(reloaded.probe_done(*old_probe));
  EXPECT_FALSE(reloaded.showing());
  EXPECT_FALSE(reloaded.layout_reported()) << "the new page has not loaded yet";
  // The layout reported during the load was remembered, so the end of the load starts a probe
  // without a further report.
  const auto new_probe = reloaded.load_finished();
  ASSERT_TRUE(new_probe);
  // Probes from different loads must differ, or a late answer for the old page would pass for the
  // new one.
  EXPECT_NE(*new_probe, *old_probe);
  EXPECT_TRUE(reloaded.probe_done(*new_probe));
  EXPECT_TRUE(reloaded.showing());

  // A stage over no page shows at once.
  EXPECT_TRUE(Reveal::shown().showing());
}

// A frame's planes filled with a pattern that tells every byte apart.
std::vector<std::uint8_t> plane(int stride, int rows, int seed) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(stride) * rows);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
  return out;
}

TEST(VideoFrames, OddSizesAndUnequalStridesCopyRowByRow) {
  struct Case {
    int width, height, luma_stride, chroma_stride;
  };
  // The cases are padded rows, rows with no padding, a chroma stride shorter than the row, and two
  // tiny pictures. A width of 641 needs 642 chroma bytes, one pair for every two columns rounded
  // up; a width of 1 still needs 2, one more than its stride of 1 supplies.
  for (const Case c : {Case{641, 361, 700, 650}, Case{641, 361, 641, 642}, Case{641, 361, 704, 500},
                       Case{3, 1, 3, 4}, Case{1, 1, 1, 1}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " strides " +
                 std::to_string(c.luma_stride) + "/" + std::to_string(c.chroma_stride));
    const int chroma_rows = (c.height + 1) / 2;
    const auto luma = plane(c.luma_stride, c.height, 1);
    const auto chroma = plane(c.chroma_stride, chroma_rows, 2);
    Nv12 out;
    ASSERT_TRUE(copy_nv12(c.width, c.height, luma.data(), c.luma_stride, chroma.data(), c.chroma_stride, out));
    // The sizes are asserted before the loops, since the loops index out by them and would read
    // past its end if a plane were too small.
    ASSERT_EQ(out.chroma_rows(), chroma_rows);
    ASSERT_EQ(out.chroma_stride(), 2 * ((c.width + 1) / 2));
    ASSERT_EQ(out.luma.size(), static_cast<std::size_t>(c.width) * c.height);
    ASSERT_EQ(out.chroma.size(), static_cast<std::size_t>(out.chroma_stride()) * chroma_rows);
    for (int row = 0; row < c.height; ++row) {
      for (int x = 0; x < c.width; ++x) {
        const std::uint8_t want = x < c.luma_stride ? luma[row * c.luma_stride + x] : 16;
        ASSERT_EQ(out.luma[row * c.width + x], want) << "luma row " << row << " byte " << x;
      }
    }
    for (int row = 0; row < chroma_rows; ++row) {
      for (int x = 0; x < out.chroma_stride(); ++x) {
        // Bytes the source row doesn't have are filled with 128, which is no colour. With a stride
        // of 500 the last 142 of the 642 bytes in each row are filled this way instead of being
        // taken from the next row.
        const std::uint8_t want = x < c.chroma_stride ? chroma[row * c.chroma_stride + x] : 128;
        ASSERT_EQ(out.chroma[row * out.chroma_stride() + x], want) << "chroma row " << row << " byte " << x;
      }
    }
  }
}

TEST(VideoFrames, UnreadableFramesAreDropped) {
  // 64 bytes are enough for every plane described below, so each refusal comes from the sizes,
  // strides, pointers or format, not from a short buffer.
  const std::vector<std::uint8_t> bytes(64, 16);
  Nv12 out;
  EXPECT_FALSE(copy_nv12(0, 4, bytes.data(), 4, bytes.data(), 4, out));
  EXPECT_FALSE(copy_nv12(4, 0, bytes.data(), 4, bytes.data(), 4, out));
  EXPECT_FALSE(copy_nv12(4, 4, bytes.data(), 0, bytes.data(), 4, out));
  EXPECT_FALSE(copy_nv12(4, 4, bytes.data(), 4, bytes.data(), -4, out));
  EXPECT_FALSE(copy_nv12(4, 4, nullptr, 4, bytes.data(), 4, out));
  // A refused copy leaves the output as it was, here still empty after five refusals.
  EXPECT_EQ(out.width, 0);
  Picture picture;
  Scratch scratch;
  EXPECT_FALSE(nv12_picture(4, 4, bytes.data(), 0, bytes.data(), 4, 4, 4, scratch, picture));
  kimur_pixel_buffer i420{KIMUR_PIXEL_I420, 4, 4, {bytes.data(), bytes.data(), bytes.data()}, {4, 1, 2}};
  EXPECT_FALSE(scaled_picture(i420, 2, 2, scratch, picture));  // a chroma row shorter than the picture's
  kimur_pixel_buffer bgra{KIMUR_PIXEL_BGRA, 4, 4, {bytes.data()}, {12}};
  EXPECT_FALSE(scaled_picture(bgra, 2, 2, scratch, picture));  // a row shorter than the picture's
  // The planes and strides would do for a 4×4 picture, so only the format value can cause the
  // refusal.
  kimur_pixel_buffer unknown{9, 4, 4, {bytes.data(), bytes.data(), bytes.data()}, {4, 4, 4}};
  EXPECT_FALSE(scaled_picture(unknown, 2, 2, scratch, picture));
}

TEST(VideoFrames, EveryLentFormatIsScaledToItsTarget) {
  // A red 64×36 picture in each format the stage is lent.
  const int w = 64, h = 36;
  // Both chroma layouts hold one sample for each 2×2 block: NV12 interleaves the pairs in one
  // plane of w × h / 2 bytes, I420 keeps two planes of w × h / 4.
  std::vector<std::uint8_t> luma(w * h, 81), nv12_chroma(w * h / 2), u(w * h / 4, 90), v(w * h / 4, 240);
  for (std::size_t i = 0; i < nv12_chroma.size(); i += 2) {
    nv12_chroma[i] = 90;
    nv12_chroma[i + 1] = 240;
  }
  std::vector<std::uint8_t> bgra(w * h * 4);
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i + 2] = 255;  // B, G, R, X in memory
    bgra[i + 3] = 255;
  }
  // The buffers only point into the vectors above, which therefore have to outlive the loop.
  const std::vector<std::pair<const char*, kimur_pixel_buffer>> buffers = {
      {"NV12", {KIMUR_PIXEL_NV12, w, h, {luma.data(), nv12_chroma.data()}, {w, w}}},
      {"I420", {KIMUR_PIXEL_I420, w, h, {luma.data(), u.data(), v.data()}, {w, w / 2, w / 2}}},
      {"BGRA", {KIMUR_PIXEL_BGRA, w, h, {bgra.data()}, {w * 4}}},
  };
  struct Target {
    int w, h, expect_w, expect_h;
  };
  for (const auto& [name, buffer] : buffers) {
    // The targets shrink the picture, ask for 0×0, which means its own size, keep the size, and
    // enlarge it. 100×50 has another shape than 64×36, so the target is met exactly and the aspect
    // ratio isn't kept.
    for (const Target t : {Target{16, 9, 16, 9}, Target{0, 0, w, h}, Target{w, h, w, h}, Target{100, 50, 100, 50}}) {
      SCOPED_TRACE(std::string(name) + " to " + std::to_string(t.w) + "×" + std::to_string(t.h));
      Scratch scratch;
      Picture picture;
      ASSERT_TRUE(scaled_picture(buffer, t.w, t.h, scratch, picture));
      EXPECT_EQ(picture.source_width, w);
      EXPECT_EQ(picture.source_height, h);
      ASSERT_EQ(picture.width, t.expect_w);
      ASSERT_EQ(picture.height, t.expect_h);
      ASSERT_EQ(picture.pixels.size(), static_cast<std::size_t>(t.expect_w * t.expect_h * 4));
      // The byte offset of the middle pixel, at four bytes a pixel. For 16×9 that is row 4, column
      // 8, so (4 × 16 + 8) × 4 = 288.
      const std::size_t centre = (static_cast<std::size_t>(t.expect_h / 2) * t.expect_w + t.expect_w / 2) * 4;
      EXPECT_NEAR(picture.pixels[centre + 2], 255, 6);
      EXPECT_NEAR(picture.pixels[centre + 1], 0, 6);
      EXPECT_NEAR(picture.pixels[centre + 0], 0, 6);
    }
  }
}

TEST(VideoFrames, SolidColoursConvertToTheirRgb) {
  struct Colour {
    std::uint8_t y, u, v;
    int r, g, b;
  };
  // Video-range BT.601 values of pure colours.
  for (const Colour c : {Colour{235, 128, 128, 255, 255, 255}, Colour{16, 128, 128, 0, 0, 0},
                         Colour{81, 90, 240, 255, 0, 0}, Colour{145, 54, 34, 0, 255, 0}}) {
    const int w = 5, h = 3;  // odd, so the last chroma column and row are half used
    std::vector<std::uint8_t> luma(w * h, c.y);
    // Five columns need three chroma pairs, so 6 bytes a row, and three rows need two chroma rows.
    std::vector<std::uint8_t> chroma(6 * 2);
    for (std::size_t i = 0; i < chroma.size(); i += 2) {
      chroma[i] = c.u;
      chroma[i + 1] = c.v;
    }
    // Both ways share one scratch and one picture, so the second call also shows that what the
    // first left behind is resized and overwritten.
    Scratch scratch;
    Picture picture;
    // Read in place at its own size; scaled down from a copy of short rows.
    struct Way {
      int luma_stride, chroma_stride, target_w, target_h;
    };
    // The second way has a luma stride of 4 for a width of 5, so each row lacks its last pixel.
    // Unlike the I420 and BGRA buffers with short rows above, this is accepted and filled in.
    for (const Way way : {Way{w, 6, w, h}, Way{4, 6, 3, 2}}) {
      ASSERT_TRUE(nv12_picture(w, h, luma.data(), way.luma_stride, chroma.data(), way.chroma_stride, way.target_w,
                               way.target_h, scratch, picture));
      EXPECT_EQ(picture.source_width, w);
      EXPECT_EQ(picture.source_height, h);
      ASSERT_EQ(picture.width, way.target_w);
      ASSERT_EQ(picture.height, way.target_h);
      ASSERT_EQ(picture.pixels.size(), static_cast<std::size_t>(way.target_w * way.target_h * 4));
      // The short luma rows leave their last column black, which the scaled
      // picture blends in; the first columns keep the colour.
      for (int row = 0; row < way.target_h; ++row) {
        const int i = row * way.target_w;
        EXPECT_NEAR(picture.pixels[i * 4 + 2], c.r, 6) << "row " << row;
        EXPECT_NEAR(picture.pixels[i * 4 + 1], c.g, 6) << "row " << row;
        EXPECT_NEAR(picture.pixels[i * 4 + 0], c.b, 6) << "row " << row;
      }
    }
  }
}

TEST(VideoFrames, FailuresOnEveryFrameForTwelveSecondsLogThreeLines) {
  FailureLog log;
  // Times are passed in rather than read from the clock, so twelve seconds of failures are tested
  // without waiting.
  const auto start = FailureLog::Clock::time_point{} + std::chrono::hours(1);
  std::vector<int> lines;
  for (int frame = 0; frame < 12 * 30; ++frame) {
    // Multiplying before dividing keeps the rounding under a microsecond per frame, with no drift
    // that could move a frame across the 5 s limit.
    const auto now = start + std::chrono::microseconds(frame * 1'000'000LL / 30);
    if (const auto count = log.failed(now)) lines.push_back(*count);
  }
  // At the first failure, then at the first after more than 5 s and after more than 10 s.
  EXPECT_EQ(lines, (std::vector<int>{1, 151, 151}));
}

}  // namespace
