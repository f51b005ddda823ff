#include "x11_pictures.hpp"

#include <X11/Xlib-xcb.h>
#include <libyuv.h>
#include <openssl/evp.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <xcb/xcb.h>

namespace kimur::x11 {

namespace {

xcb_connection_t* connection(Display* display) { return XGetXCBConnection(display); }

// A reply of XCB, freed with the C allocator it came from.
template <class Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

template <class Reply>
Owned<Reply> owned(Reply* reply, xcb_generic_error_t* error) {
  std::free(error);  // a failed request has no reply; the reason does not matter here
  return Owned<Reply>(reply, &std::free);
}

// The picture at the size, scaled when it differs.
const Picture& at_size(const Picture& picture, int width, int height, Picture& scratch) {
  if (picture.width == width && picture.height == height) return picture;
  scratch.width = width;
  scratch.height = height;
  scratch.bgrx.assign(size_t(width) * height * 4, 0);
  libyuv::ARGBScale(picture.bgrx.data(), picture.stride(), picture.width, picture.height, scratch.bgrx.data(),
                    scratch.stride(), width, height, libyuv::kFilterBox);
  return scratch;
}

}  // namespace

std::pair<int, int> scaled(double width, double height, double max) {
  const double longer = std::max(width, height);
  const double factor = longer > 0 ? std::min(max / longer, 1.0) : 1.0;
  const auto even = [](double value) {
    const double truncated = std::trunc(value);
    if (!(truncated > 0)) return 0;
    return static_cast<int>(std::min(truncated, 1.0e9)) & ~1;
  };
  return {even(width * factor), even(height * factor)};
}

std::optional<Picture> grab(Display* display, Window root, const Rect& rect) {
  if (rect.width <= 0 || rect.height <= 0) return std::nullopt;
  xcb_connection_t* c = connection(display);
  xcb_generic_error_t* error = nullptr;
  auto screen = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, xcb_window_t(root)), &error), error);
  if (!screen) return std::nullopt;
  const int left = std::max(rect.x, 0);
  const int top = std::max(rect.y, 0);
  const int right = std::min(rect.x + rect.width, int(screen->width));
  const int bottom = std::min(rect.y + rect.height, int(screen->height));

  Picture picture;
  picture.width = rect.width;
  picture.height = rect.height;
  picture.bgrx.assign(size_t(rect.width) * rect.height * 4, 0);
  if (right <= left || bottom <= top) return picture;  // wholly off the screen: black

  const int width = right - left, height = bottom - top;
  error = nullptr;
  auto image = owned(xcb_get_image_reply(c,
                                         xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, xcb_window_t(root), int16_t(left),
                                                       int16_t(top), uint16_t(width), uint16_t(height), ~0u),
                                         &error),
                     error);
  if (!image) return std::nullopt;
  // Only 32 bits a pixel in the server's LSB-first order (BGRX) are taken.
  const size_t bytes = size_t(xcb_get_image_data_length(image.get()));
  if (bytes != size_t(width) * height * 4 || xcb_get_setup(c)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
    return std::nullopt;
  const uint8_t* data = xcb_get_image_data(image.get());
  for (int row = 0; row < height; ++row) {
    std::memcpy(picture.bgrx.data() + size_t(row + top - rect.y) * picture.stride() + size_t(left - rect.x) * 4,
                data + size_t(row) * width * 4, size_t(width) * 4);
  }
  return picture;
}

Placement place(Display* display, Window window, Window root) {
  xcb_connection_t* c = connection(display);
  const auto w = xcb_window_t(window);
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
  out.rect = Rect{translated->dst_x, translated->dst_y, geometry->width, geometry->height};
  return out;
}

namespace {

Owned<xcb_get_property_reply_t> property(Display* display, Window window, Atom name, Atom type) {
  xcb_connection_t* c = connection(display);
  xcb_generic_error_t* error = nullptr;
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

void to_nv12(const Picture& picture, int width, int height, std::vector<uint8_t>& out) {
  Picture scratch;
  const Picture& source = at_size(picture, width, height, scratch);
  out.resize(size_t(width) * height + size_t(width) * (height / 2));
  uint8_t* luma = out.data();
  uint8_t* chroma = out.data() + size_t(width) * height;
  libyuv::ARGBToNV12(source.bgrx.data(), source.stride(), luma, width, chroma, width, width, height);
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
    text.resize(prefix + 4 * ((size + 2) / 3) + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + prefix), jpeg, int(size));
    text.resize(prefix + size_t(std::max(written, 0)));
    url = std::move(text);
  }
  if (jpeg) tjFree(jpeg);
  tjDestroy(encoder);
  return url;
}

}  // namespace kimur::x11
