/*
 * Reads parts of X11 windows and screens into BGRX pictures, and turns pictures into NV12 frames
 * or JPEG data URLs. A grab clips its rectangle to the screen, read_image fetches that part, and
 * paste puts the rows in place with a last clip to the picture. The window lookups treat a missing
 * reply as a result of its own, so a vanished window gives an empty or default value. Both
 * converters scale through at_size and keep no state between calls beyond the buffers their
 * callers pass in.
 */
#include "x11_pictures.hpp"

#include "x11_replies.hpp"

#include <libyuv.h>
#include <openssl/evp.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kimur::x11 {

namespace {

// The picture at the size, scaled when it differs.
const Picture& at_size(const Picture& picture, int width, int height, Picture& scratch) {
  // The result refers either to the input or to the scratch picture, so both must outlive its use
  // and must not be the same object.
  if (picture.width == width && picture.height == height) return picture;
  scratch.resize(width, height);
  libyuv::ARGBScale(picture.bgrx.data(), picture.stride(), picture.width, picture.height, scratch.bgrx.data(),
                    scratch.stride(), width, height, libyuv::kFilterBox);
  return scratch;
}

int even(double value) {
  const double truncated = std::trunc(value);
  // Written as a negated test so that NaN ends here too. The cap below keeps the cast within int,
  // and clearing the lowest bit makes 7.9 become 7 and then 6.
  if (!(truncated > 0)) return 0;
  return static_cast<int>(std::min(truncated, 1.0e9)) & ~1;
}

}  // namespace

Rect intersect(const Rect& a, const Rect& b) {
  const int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  // The far edges are summed in 64 bits, since x + width can pass the int range before the nearer
  // edge is chosen.
  const int right = int(std::min(int64_t(a.x) + a.width, int64_t(b.x) + b.width));
  const int bottom = int(std::min(int64_t(a.y) + a.height, int64_t(b.y) + b.height));
  if (right <= left || bottom <= top) return Rect{};
  return Rect{left, top, right - left, bottom - top};
}

bool bounded(int width, int height) {
  // Both limits are needed: 16384 × 16384 passes the side test but holds far more than the
  // 33,177,600 pixels allowed.
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
         int64_t(width) * height <= kMaxPixels;
}

void Picture::resize(int w, int h) {
  width = w;
  height = h;
  bgrx.resize(size_t(w) * size_t(h) * 4);
}

std::pair<int, int> scaled(double width, double height, double max) {
  const double longer = std::max(width, height);
  // The factor stops at 1, so a small picture is not enlarged. For 1000 × 750 and a maximum of 500
  // it is 0.5, giving 500 × 374 after rounding 375 down. A very thin picture can end with a side
  // of 0, for which jpeg_data_url returns nothing.
  const double factor = longer > 0 ? std::min(max / longer, 1.0) : 1.0;
  return {even(width * factor), even(height * factor)};
}

void paste(Picture& picture, int x, int y, const uint8_t* pixels, int width, int height, bool over) {
  const Rect part = intersect(Rect{x, y, width, height}, Rect{0, 0, picture.width, picture.height});
  if (part.empty()) return;
  const size_t source_stride = size_t(width) * 4;
  // What was clipped at the left or top is skipped in the source: at x = -3 with width 10, part.x
  // is 0, so reading starts 3 pixels (12 bytes) in and 7 columns are put.
  const uint8_t* source = pixels + size_t(part.y - y) * source_stride + size_t(part.x - x) * 4;
  uint8_t* target = picture.bgrx.data() + size_t(part.y) * picture.stride() + size_t(part.x) * 4;
  if (over) {
    libyuv::ARGBBlend(source, int(source_stride), target, picture.stride(), target, picture.stride(), part.width,
                      part.height);
    return;
  }
  for (int row = 0; row < part.height; ++row) {
    std::memcpy(target + size_t(row) * picture.stride(), source + size_t(row) * source_stride,
                size_t(part.width) * 4);
  }
}

bool read_image(Display* display, unsigned long drawable, const Rect& part, Picture& picture, int x, int y,
                bool over) {
  // The bounds also keep the sides within the 16-bit fields of the request below.
  if (part.empty() || !bounded(part.width, part.height)) return false;
  xcb_connection_t* c = connection(display);
  xcb_generic_error_t* error = nullptr;
  auto image = owned(xcb_get_image_reply(c,
                                         xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, xcb_drawable_t(drawable),
                                                       int16_t(part.x), int16_t(part.y), uint16_t(part.width),
                                                       uint16_t(part.height), ~0u),
                                         &error),
                     error);
  if (!image) return false;
  // Only 32 bits a pixel in the server's LSB-first order (BGRX) are taken.
  const size_t bytes = size_t(xcb_get_image_data_length(image.get()));
  // The length must match exactly because paste steps through rows of width × 4 bytes without
  // padding; a shorter image would be read past its end.
  if (bytes != size_t(part.width) * part.height * 4 || xcb_get_setup(c)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
    return false;
  // Only depth 32 carries alpha. At depth 24 the fourth byte has no defined meaning, so such an
  // image is copied even when blending was asked for.
  paste(picture, x, y, xcb_get_image_data(image.get()), part.width, part.height, over && image->depth == 32);
  return true;
}

std::optional<Picture> grab(Display* display, Window root, const Rect& rect) {
  if (!bounded(rect.width, rect.height)) return std::nullopt;
  xcb_connection_t* c = connection(display);
  xcb_generic_error_t* error = nullptr;
  auto screen = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, xcb_window_t(root)), &error), error);
  if (!screen) return std::nullopt;
  const Rect shown = intersect(rect, Rect{0, 0, screen->width, screen->height});

  Picture picture;
  picture.resize(rect.width, rect.height);
  std::fill(picture.bgrx.begin(), picture.bgrx.end(), 0);
  if (shown.empty()) return picture;  // wholly off the screen: black
  // The part lands where it lies within the rectangle: with rect.x = -100 and a width of 300, the
  // shown part starts at 0 and goes to column 100, leaving the first 100 columns black.
  if (!read_image(display, root, shown, picture, shown.x - rect.x, shown.y - rect.y, false)) return std::nullopt;
  return picture;
}

Placement place(Display* display, Window window, Window root) {
  xcb_connection_t* c = connection(display);
  const auto w = xcb_window_t(window);
  // The three requests go out before the first reply is awaited, which costs one round trip
  // instead of three. The window may vanish between them, so one missing reply is enough to report
  // that it does not exist.
  const auto attributes_cookie = xcb_get_window_attributes(c, w);
  const auto geometry_cookie = xcb_get_geometry(c, w);
  const auto translate_cookie = xcb_translate_coordinates(c, w, xcb_window_t(root), 0, 0);
  xcb_generic_error_t* e1 = nullptr;
  xcb_generic_error_t* e2 = nullptr;
  xcb_generic_error_t* e3 = nullptr;
  auto attributes = owned(xcb_get_window_attributes_reply(c, attributes_cookie, &e1), e1);
  auto geometry = owned(xcb_get_geometry_reply(c, geometry_cookie, &e2), e2);
  auto translated = owned(xcb_translate_coordinates_reply(c, translate_cookie, &e3), e3);
  Placement out;
  if (!attributes || !geometry || !translated) return out;
  out.exists = true;
  out.shown = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  // The window's own (0, 0) lies inside its border, so this rectangle leaves the border out.
  out.rect = Rect{translated->dst_x, translated->dst_y, geometry->width, geometry->height};
  return out;
}

std::vector<Window> children(Display* display, Window window) {
  xcb_connection_t* c = connection(display);
  xcb_generic_error_t* error = nullptr;
  auto tree = owned(xcb_query_tree_reply(c, xcb_query_tree(c, xcb_window_t(window)), &error), error);
  std::vector<Window> out;
  if (!tree) return out;
  const xcb_window_t* items = xcb_query_tree_children(tree.get());
  out.assign(items, items + xcb_query_tree_children_length(tree.get()));
  return out;
}

namespace {

Owned<xcb_get_property_reply_t> property(Display* display, Window window, Atom name, Atom type) {
  xcb_connection_t* c = connection(display);
  xcb_generic_error_t* error = nullptr;
  // The property is not deleted by reading. The length counts 32-bit units, so at most 65,536
  // bytes arrive and a longer value is cut there. A property of another type comes back without a
  // value.
  return owned(xcb_get_property_reply(
                   c, xcb_get_property(c, 0, xcb_window_t(window), xcb_atom_t(name), xcb_atom_t(type), 0, 16384),
                   &error),
               error);
}

}  // namespace

std::vector<uint32_t> long_property(Display* display, Window window, Atom name, Atom type) {
  std::vector<uint32_t> items;
  auto reply = property(display, window, name, type);
  if (reply && reply->format == 32) {
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    // The value length is in bytes, so 12 bytes make 3 items.
    items.assign(values, values + xcb_get_property_value_length(reply.get()) / 4);
  }
  return items;
}

std::string text_property(Display* display, Window window, Atom name, Atom type) {
  std::string text;
  auto reply = property(display, window, name, type);
  if (reply && reply->format == 8) {
    text.assign(static_cast<const char*>(xcb_get_property_value(reply.get())),
                size_t(xcb_get_property_value_length(reply.get())));
  }
  return text;
}

void to_nv12(const Picture& picture, int width, int height, std::vector<uint8_t>& out, Picture& scratch) {
  // Chroma has half the rows at full stride: 1280 × 720 takes 921,600 bytes of luma and 460,800 of
  // chroma.
  out.resize(size_t(width) * height + size_t(width) * (height / 2));
  uint8_t* luma = out.data();
  uint8_t* chroma = out.data() + size_t(width) * height;
  if (picture.width <= 0 || picture.height <= 0) return;

  // The picture's proportions are kept unless they differ from the frame's
  // only by the rounding of its sides.
  const double factor = std::min(double(width) / picture.width, double(height) / picture.height);
  // At least 2 on each side leaves one whole chroma sample even for an extremely thin picture.
  int fitted_w = std::max(even(picture.width * factor), 2), fitted_h = std::max(even(picture.height * factor), 2);
  // A 1000 × 750 picture in a 500 × 374 frame would come out 498 wide; it is stretched to the
  // frame rather than given a sliver of black.
  if (width - fitted_w <= 2 && height - fitted_h <= 2) fitted_w = width, fitted_h = height;
  if (fitted_w != width || fitted_h != height) {
    std::fill(luma, chroma, uint8_t(16));  // black, video range
    std::fill(chroma, out.data() + out.size(), uint8_t(128));
    // Offsets are even so that luma and chroma stay aligned. A 640 × 480 picture in a 1280 × 1080
    // frame becomes 1280 × 960 with top 60: luma starts at row 60, chroma at row 30. The left
    // offset is the same in both planes, as one chroma byte pair spans two columns.
    const int left = ((width - fitted_w) / 2) & ~1, top = ((height - fitted_h) / 2) & ~1;
    luma += size_t(top) * width + size_t(left);
    chroma += size_t(top / 2) * width + size_t(left);
  }
  const Picture& source = at_size(picture, fitted_w, fitted_h, scratch);
  libyuv::ARGBToNV12(source.bgrx.data(), source.stride(), luma, width, chroma, width, fitted_w, fitted_h);
}

std::optional<std::string> jpeg_data_url(const Picture& picture, int width, int height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  Picture scratch;
  const Picture& source = at_size(picture, width, height, scratch);
  tjhandle encoder = tjInitCompress();
  if (!encoder) return std::nullopt;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int status = tjCompress2(encoder, source.bgrx.data(), width, source.stride(), height, TJPF_BGRX, &jpeg, &size,
                                 TJSAMP_420, 70, 0);
  std::optional<std::string> url;
  if (status == 0 && jpeg && size > 0) {
    std::string text = "data:image/jpeg;base64,";
    const size_t prefix = text.size();
    // Base64 makes 4 characters of each 3 bytes, rounded up, and the encoder adds a closing null
    // byte: 1000 bytes need 1336 + 1. The second resize cuts that null off.
    text.resize(prefix + 4 * ((size + 2) / 3) + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + prefix), jpeg, int(size));
    text.resize(prefix + size_t(std::max(written, 0)));
    url = std::move(text);
  }
  // The encoder allocated this buffer, so it goes back through its own free function, also when
  // compression failed after allocating.
  if (jpeg) tjFree(jpeg);
  tjDestroy(encoder);
  return url;
}

}  // namespace kimur::x11
