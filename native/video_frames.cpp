/*
 * Turns lent pixel planes into packed 4-byte pictures, and limits how often failures are reported.
 * Each format goes through the same steps: check the planes, scale if the target differs, size the
 * output, convert. NV12 and I420 are scaled while still in planes, through buffers in Scratch that
 * are reused from frame to frame, so one Scratch must not serve two conversions at once. A false
 * result can come after the output was resized, so its pixels count only when the answer is true.
 */
#include "video_frames.hpp"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>

namespace kimur::video {
namespace {

// Copies `rows` rows of at most `row_bytes` bytes each; a source stride
// shorter than the row leaves the rest of the row at `fill`.
void copy_rows(const std::uint8_t* src, int src_stride, std::uint8_t* dst, int row_bytes, int rows,
               std::uint8_t fill) {
  // Bounds the read by the source stride: with a stride of 6 and a row of 8, 6 bytes are copied
  // and 2 filled. Destination rows are packed, with no padding between them.
  const int take = std::min(row_bytes, src_stride);
  for (int row = 0; row < rows; ++row) {
    std::uint8_t* out = dst + static_cast<std::size_t>(row) * row_bytes;
    std::memcpy(out, src + static_cast<std::size_t>(row) * src_stride, take);
    if (take < row_bytes) std::memset(out + take, fill, row_bytes - take);
  }
}

// Sets the source size equal to the picture's; callers that scale must overwrite it afterwards.
// The rotation is left as it was. The cast comes first so that the product is computed in size_t,
// not int.
void size_picture(int width, int height, Picture& out) {
  out.source_width = width;
  out.source_height = height;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
}

}  // namespace

bool copy_nv12(int width, int height, const std::uint8_t* luma, int luma_stride, const std::uint8_t* chroma,
               int chroma_stride, Nv12& out) {
  if (width < 1 || height < 1 || luma_stride < 1 || chroma_stride < 1 || !luma || !chroma) return false;
  out.width = width;
  out.height = height;
  // The strides and row counts derive from the size just stored, so that must come first. A 5×3
  // frame takes 15 luma bytes and 6 · 2 = 12 chroma bytes.
  out.luma.resize(static_cast<std::size_t>(out.luma_stride()) * height);
  out.chroma.resize(static_cast<std::size_t>(out.chroma_stride()) * out.chroma_rows());
  // Black in video range: luma 16, both chroma values 128.
  copy_rows(luma, luma_stride, out.luma.data(), out.luma_stride(), height, 16);
  copy_rows(chroma, chroma_stride, out.chroma.data(), out.chroma_stride(), out.chroma_rows(), 128);
  return true;
}

// The plane pointers and strides are re-aimed at each stage's result, so the conversion at the end
// reads the lent planes, the copy or the scaled planes without knowing which.
bool nv12_picture(int width, int height, const std::uint8_t* luma, int luma_stride, const std::uint8_t* chroma,
                  int chroma_stride, int target_width, int target_height, Scratch& scratch, Picture& out) {
  if (width < 1 || height < 1 || luma_stride < 1 || chroma_stride < 1 || !luma || !chroma) return false;
  // A chroma row holds a pair for every two pixels, rounded up: a width of 5 needs 6 bytes.
  // Shorter rows must be filled out first, as libyuv would read past them.
  if (luma_stride < width || chroma_stride < 2 * ((width + 1) / 2)) {
    if (!copy_nv12(width, height, luma, luma_stride, chroma, chroma_stride, scratch.copy)) return false;
    luma = scratch.copy.luma.data();
    luma_stride = scratch.copy.luma_stride();
    chroma = scratch.copy.chroma.data();
    chroma_stride = scratch.copy.chroma_stride();
  }
  // One unusable side drops the whole target, so a picture is never scaled along one axis only
  // because the other was missing.
  if (target_width < 1 || target_height < 1) {
    target_width = width;
    target_height = height;
  }
  // Scaling before the conversion means only target pixels are converted: 1920×1080 drawn at
  // 480×270 converts 129,600 pixels instead of 2,073,600.
  if (target_width != width || target_height != height) {
    Nv12& scaled = scratch.scaled;
    scaled.width = target_width;
    scaled.height = target_height;
    scaled.luma.resize(static_cast<std::size_t>(scaled.luma_stride()) * target_height);
    scaled.chroma.resize(static_cast<std::size_t>(scaled.chroma_stride()) * scaled.chroma_rows());
    if (libyuv::NV12Scale(luma, luma_stride, chroma, chroma_stride, width, height, scaled.luma.data(),
                          scaled.luma_stride(), scaled.chroma.data(), scaled.chroma_stride(), target_width,
                          target_height, libyuv::kFilterBox) != 0) {
      return false;
    }
    luma = scaled.luma.data();
    luma_stride = scaled.luma_stride();
    chroma = scaled.chroma.data();
    chroma_stride = scaled.chroma_stride();
  }
  size_picture(target_width, target_height, out);
  // size_picture has just stored the target size here; this puts the frame's own size back.
  out.source_width = width;
  out.source_height = height;
  return libyuv::NV12ToARGB(luma, luma_stride, chroma, chroma_stride, out.pixels.data(), out.stride(),
                            target_width, target_height) == 0;
}

bool scaled_picture(const kimur_pixel_buffer& buffer, int target_width, int target_height, Scratch& scratch,
                    Picture& out) {
  const int w = buffer.width;
  const int h = buffer.height;
  if (w < 1 || h < 1) return false;
  if (target_width < 1 || target_height < 1) {
    target_width = w;
    target_height = h;
  }
  const auto* const* p = buffer.planes;
  const auto* s = buffer.strides;
  // Chroma planes round up, so an odd last column still has its sample.
  const int half = (w + 1) / 2;
  switch (buffer.format) {
    case KIMUR_PIXEL_NV12:
      return nv12_picture(w, h, p[0], s[0], p[1], s[1], target_width, target_height, scratch, out);
    case KIMUR_PIXEL_I420: {
      // Planes are read in place, so every row must be whole.
      if (!p[0] || !p[1] || !p[2] || s[0] < w || s[1] < half || s[2] < half) return false;
      const std::uint8_t* y = p[0];
      const std::uint8_t* u = p[1];
      const std::uint8_t* v = p[2];
      int y_stride = s[0], u_stride = s[1], v_stride = s[2];
      if (target_width != w || target_height != h) {
        const int tw = target_width, th = target_height, thalf = (tw + 1) / 2, trows = (th + 1) / 2;
        auto& planes = scratch.scaled_i420;
        // One buffer holds the three planes end to end. For 5×3 that is 15 + 2 · (3 · 2) = 27
        // bytes, with U at 15 and V at 21. The pointers are taken after the resize, which may move
        // the memory.
        planes.resize(static_cast<std::size_t>(tw) * th + 2 * static_cast<std::size_t>(thalf) * trows);
        std::uint8_t* ty = planes.data();
        std::uint8_t* tu = ty + static_cast<std::size_t>(tw) * th;
        std::uint8_t* tv = tu + static_cast<std::size_t>(thalf) * trows;
        if (libyuv::I420Scale(y, y_stride, u, u_stride, v, v_stride, w, h, ty, tw, tu, thalf, tv, thalf, tw, th,
                              libyuv::kFilterBox) != 0) {
          return false;
        }
        y = ty;
        u = tu;
        v = tv;
        y_stride = tw;
        u_stride = v_stride = thalf;
      }
      size_picture(target_width, target_height, out);
      out.source_width = w;
      out.source_height = h;
      return libyuv::I420ToARGB(y, y_stride, u, u_stride, v, v_stride, out.pixels.data(), out.stride(), target_width,
                                target_height) == 0;
    }
    case KIMUR_PIXEL_BGRA:
      // Pixels are already in the output's byte order, so they are copied or scaled straight into
      // `out` without Scratch.
      if (!p[0] || s[0] < 4 * w) return false;
      size_picture(target_width, target_height, out);
      out.source_width = w;
      out.source_height = h;
      if (target_width == w && target_height == h) {
        return libyuv::ARGBCopy(p[0], s[0], out.pixels.data(), out.stride(), w, h) == 0;
      }
      return libyuv::ARGBScale(p[0], s[0], w, h, out.pixels.data(), out.stride(), target_width, target_height,
                               libyuv::kFilterBox) == 0;
    default:
      return false;
  }
}

// The first failure is reported at once. With failures at 0, 1, 2 and 6 seconds the answers are 1,
// none, none and 3. A gap of exactly 5 seconds still gives none, and held-back failures are
// reported only when a later one arrives.
std::optional<int> FailureLog::failed(Clock::time_point now) {
  ++m_failures;
  if (m_last_log && now - *m_last_log <= std::chrono::seconds(5)) return std::nullopt;
  const int count = m_failures;
  m_last_log = now;
  m_failures = 0;
  return count;
}

}  // namespace kimur::video
