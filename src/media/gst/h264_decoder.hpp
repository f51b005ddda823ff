// The H.264 decoder of received video: each access unit goes straight to
// libavcodec, and each decoded picture is handed on by reference to the
// decoder's own picture, so no second copy of it is made or pooled.
#pragma once

#include "media/webrtc.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace zelt::media::gst {

// A decoded picture that shares the decoder's buffer. The decoder reuses the
// buffer only once every reference to it has gone, so holders should drop it
// soon (the frame queues are short).
class DecodedPicture final : public VideoFrameBuffer {
 public:
  // Takes a new reference to the frame's buffers; nothing when the picture's
  // format cannot be converted (only 4:2:0 planar pictures can).
  static std::shared_ptr<DecodedPicture> wrap(const AVFrame* frame);
  ~DecodedPicture() override;
  DecodedPicture(const DecodedPicture&) = delete;
  DecodedPicture& operator=(const DecodedPicture&) = delete;

  uint32_t width() const override;
  uint32_t height() const override;
  void to_nv12(uint8_t* y, int stride_y, uint8_t* uv, int stride_uv) const override;
  std::optional<PixelBuffer> planes() const override;

 private:
  explicit DecodedPicture(AVFrame* frame) : m_frame(frame) {}
  AVFrame* m_frame;
};

class H264Decoder {
 public:
  // Whether libavcodec has an H.264 decoder.
  static bool available();
  // Nothing when libavcodec has no H.264 decoder.
  static std::unique_ptr<H264Decoder> create();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Decodes one access unit (byte-stream form). `on_picture` sees every
  // picture that comes out with the timestamp given with its access unit;
  // with `wanted` false the pictures are decoded (so later ones can refer to
  // them) but not wrapped. A damaged access unit is skipped and counted:
  // the stream goes on and heals at the next key frame.
  void decode(const uint8_t* data, size_t size, int64_t timestamp_us, bool wanted,
              const std::function<void(std::shared_ptr<DecodedPicture>, int64_t)>& on_picture);

  // Access units or pictures the decoder refused.
  uint64_t errors() const { return m_errors; }

  // Picture buffers of this decoder in use now: those the decoder or a
  // holder still uses.
  size_t pictures_allocated() const;

  // Freed picture buffers kept for the next picture of any decoder: never
  // more than a few, however many decoders there are.
  static size_t spare_pictures();

 private:
  class PictureStore;
  H264Decoder(AVCodecContext* context, AVPacket* packet, AVFrame* frame, PictureStore* pictures)
      : m_context(context), m_packet(packet), m_frame(frame), m_pictures(pictures) {}
  AVCodecContext* m_context;
  AVPacket* m_packet;
  AVFrame* m_frame;
  PictureStore* m_pictures;  // shared with the pictures handed on
  uint64_t m_errors = 0;
  bool m_format_logged = false;
  bool m_context_trimmed = false;  // its blank pages given back once
};

}  // namespace zelt::media::gst
