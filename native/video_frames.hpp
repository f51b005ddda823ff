// Frames on their way into a video tile: the copy of lent NV12 planes, the
// conversion into a picture the stage can paint, and the rate limit of the
// failure log. No windows here, so each is tested alone.
#pragma once

#include "kimur_pixel_buffer.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace kimur::video {

// An NV12 picture in our own memory: luma rows of `width` bytes, then
// ⌈height ÷ 2⌉ rows of interleaved Cb Cr, each 2·⌈width ÷ 2⌉ bytes long.
struct Nv12 {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> luma;
  std::vector<std::uint8_t> chroma;

  int luma_stride() const { return width; }
  int chroma_stride() const { return 2 * ((width + 1) / 2); }
  int chroma_rows() const { return (height + 1) / 2; }
};

// Copies lent planes into `out` (its memory is reused when the size stays):
// each row takes as many bytes as both the source stride and the row allow,
// and whatever a short source row leaves is black. False, with `out`
// unchanged, when the frame cannot be read: a size below 1×1, a stride below
// 1 or a missing plane.
bool copy_nv12(int width, int height, const std::uint8_t* luma, int luma_stride, const std::uint8_t* chroma,
               int chroma_stride, Nv12& out);

// A picture the stage paints: 4 bytes a pixel in the byte order B, G, R, X
// (cairo's 24-bit RGB on little-endian machines), rows of 4·width bytes.
struct Picture {
  int width = 0;
  int height = 0;
  // The frame's own size; the picture may have been scaled to the size it is drawn at.
  int source_width = 0;
  int source_height = 0;
  std::int32_t rotation = 0;
  std::vector<std::uint8_t> pixels;

  int stride() const { return width * 4; }
};

// Memory a producer keeps between its frames: `copy` for NV12 planes with
// short rows, the scaled planes of NV12 and I420 pictures.
struct Scratch {
  Nv12 copy;
  Nv12 scaled;
  std::vector<std::uint8_t> scaled_i420;
};

// Converts lent NV12 planes into the paintable form, scaled to the target
// size when it differs from the frame's (a target below 1×1 keeps the
// frame's size): read in place when every row is whole, else through a
// copy (copy_nv12). False when the frame cannot be read or the conversion
// fails.
bool nv12_picture(int width, int height, const std::uint8_t* luma, int luma_stride, const std::uint8_t* chroma,
                  int chroma_stride, int target_width, int target_height, Scratch& scratch, Picture& out);

// Converts a lent pixel buffer (NV12, I420 or BGRA) into the paintable form,
// scaled to the target size as nv12_picture does; false when its format is
// unknown or its planes cannot be read (I420 and BGRA rows must be whole).
bool scaled_picture(const kimur_pixel_buffer& buffer, int target_width, int target_height, Scratch& scratch,
                    Picture& out);

// Failures of a tile are logged at most once per 5 seconds, each line with
// the number of failures since the one before.
class FailureLog {
 public:
  using Clock = std::chrono::steady_clock;
  // Counts one failure at `now`; answers the count to write in a log line
  // when one is due.
  std::optional<int> failed(Clock::time_point now);

 private:
  int m_failures = 0;
  std::optional<Clock::time_point> m_last_log;
};

}  // namespace kimur::video
