#include "media/gst/h264_decoder.hpp"

#include "media/gst/gst_common.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}
#include <libyuv/convert_from.h>

#include <string>

namespace zelt::media::gst {

// ---------------------------------------------------------- DecodedPicture

namespace {

bool planar_420(int format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P; }

}  // namespace

std::shared_ptr<DecodedPicture> DecodedPicture::wrap(const AVFrame* frame) {
  if (!planar_420(frame->format) || frame->width <= 0 || frame->height <= 0) return nullptr;
  AVFrame* copy = av_frame_clone(frame);  // a new reference, not a copy of the pixels
  if (!copy) return nullptr;
  return std::shared_ptr<DecodedPicture>(new DecodedPicture(copy));
}

DecodedPicture::~DecodedPicture() { av_frame_free(&m_frame); }

uint32_t DecodedPicture::width() const { return static_cast<uint32_t>(m_frame->width); }
uint32_t DecodedPicture::height() const { return static_cast<uint32_t>(m_frame->height); }

void DecodedPicture::to_nv12(uint8_t* y, int stride_y, uint8_t* uv, int stride_uv) const {
  libyuv::I420ToNV12(m_frame->data[0], m_frame->linesize[0], m_frame->data[1], m_frame->linesize[1],
                     m_frame->data[2], m_frame->linesize[2], y, stride_y, uv, stride_uv, m_frame->width,
                     m_frame->height);
}

// -------------------------------------------------------------- H264Decoder

bool H264Decoder::available() { return avcodec_find_decoder(AV_CODEC_ID_H264) != nullptr; }

std::unique_ptr<H264Decoder> H264Decoder::create() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return nullptr;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (context) {
    // One thread a decoder: a camera picture decodes in a few milliseconds on
    // one core, and every further thread holds pictures of its own in flight,
    // which a room of many participants multiplies.
    context->thread_count = 1;
    context->thread_type = FF_THREAD_SLICE;
  }
  if (!context || !packet || !frame || avcodec_open2(context, codec, nullptr) < 0) {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return nullptr;
  }
  return std::unique_ptr<H264Decoder>(new H264Decoder(context, packet, frame));
}

H264Decoder::~H264Decoder() {
  av_frame_free(&m_frame);
  av_packet_free(&m_packet);
  avcodec_free_context(&m_context);
}

void H264Decoder::decode(const uint8_t* data, size_t size, int64_t timestamp_us, bool wanted,
                         const std::function<void(std::shared_ptr<DecodedPicture>, int64_t)>& on_picture) {
  if (!data || size == 0) return;
  // The packet borrows the access unit: libavcodec copies what it keeps.
  m_packet->data = const_cast<uint8_t*>(data);
  m_packet->size = static_cast<int>(size);
  m_packet->pts = timestamp_us;
  const int sent = avcodec_send_packet(m_context, m_packet);
  m_packet->data = nullptr;
  m_packet->size = 0;
  if (sent < 0 && sent != AVERROR(EAGAIN)) ++m_errors;
  for (;;) {
    const int received = avcodec_receive_frame(m_context, m_frame);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
    if (received < 0) {
      ++m_errors;
      break;
    }
    if (wanted) {
      auto picture = DecodedPicture::wrap(m_frame);
      if (picture) {
        on_picture(std::move(picture), m_frame->pts == AV_NOPTS_VALUE ? 0 : m_frame->pts);
      } else if (!m_format_logged) {
        m_format_logged = true;
        const char* name = av_get_pix_fmt_name(AVPixelFormat(m_frame->format));
        log_line(std::string("видео H.264 в формате ") + (name ? name : "?") + " не выводится");
      }
    }
    // The decoder's own reference goes at once, so its pool holds only the
    // pictures it still refers to and the ones handed on.
    av_frame_unref(m_frame);
  }
}

}  // namespace zelt::media::gst
