#include "x11_pictures.hpp"

#include <X11/Xutil.h>
#include <libyuv.h>
#include <openssl/evp.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace kimur::x11 {

namespace {

// Xlib reports an error on the thread whose request caused it, so the trap
// of the current thread decides whether the error is ours.
thread_local Display* t_trapped = nullptr;
thread_local bool t_failed = false;
XErrorHandler g_previous = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  if (display && display == t_trapped) {
    t_failed = true;
    return 0;
  }
  // Errors of other connections (the shell's) keep their own handling.
  return g_previous ? g_previous(display, event) : 0;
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

ErrorTrap::ErrorTrap(Display* display)
    : m_display(display), m_outer_display(t_trapped), m_outer_failed(t_failed) {
  static std::once_flag installed;
  std::call_once(installed, [] { g_previous = XSetErrorHandler(&on_x_error); });
  t_trapped = display;
  t_failed = false;
}

ErrorTrap::~ErrorTrap() {
  XSync(m_display, False);
  t_trapped = m_outer_display;
  t_failed = m_outer_failed;
}

bool ErrorTrap::failed() {
  XSync(m_display, False);
  const bool failed = t_failed;
  t_failed = false;
  return failed;
}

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
  XWindowAttributes screen{};
  if (!XGetWindowAttributes(display, root, &screen)) return std::nullopt;
  const int left = std::max(rect.x, 0);
  const int top = std::max(rect.y, 0);
  const int right = std::min(rect.x + rect.width, screen.width);
  const int bottom = std::min(rect.y + rect.height, screen.height);

  Picture picture;
  picture.width = rect.width;
  picture.height = rect.height;
  picture.bgrx.assign(size_t(rect.width) * rect.height * 4, 0);
  if (right <= left || bottom <= top) return picture;  // wholly off the screen: black

  XImage* image = XGetImage(display, root, left, top, unsigned(right - left), unsigned(bottom - top), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  const bool usable = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
  if (usable) {
    for (int row = 0; row < bottom - top; ++row) {
      std::memcpy(picture.bgrx.data() + size_t(row + top - rect.y) * picture.stride() + size_t(left - rect.x) * 4,
                  image->data + size_t(row) * image->bytes_per_line, size_t(right - left) * 4);
    }
  }
  XDestroyImage(image);
  if (!usable) return std::nullopt;
  return picture;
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
