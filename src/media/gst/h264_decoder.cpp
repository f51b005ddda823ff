#include "media/gst/h264_decoder.hpp"

#include "base/allocator.hpp"
#include "base/spares.hpp"
#include "media/gst/gst_common.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}
#include <libyuv/convert_from.h>
#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <memory>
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

std::optional<PixelBuffer> DecodedPicture::planes() const {
  PixelBuffer out;
  out.format = PixelBuffer::Format::I420;
  out.width = width();
  out.height = height();
  for (int i = 0; i < 3; ++i) {
    // Pictures stored bottom-up (a negative line size) are not lent.
    if (m_frame->linesize[i] <= 0) return std::nullopt;
    out.planes[i] = m_frame->data[i];
    out.strides[i] = m_frame->linesize[i];
  }
  return out;
}

// ------------------------------------------------------------- PictureStore

namespace {

// Each picture block is a mapping of its own, which goes back to the system
// the moment it is freed: from the C allocator's heaps, a freed picture
// would stay resident as a free chunk until some other block of its size
// came along. The mapping starts with the block's size, one alignment unit
// ahead of the data.
constexpr size_t kHeader = 64;

size_t block_size(const uint8_t* data) {
  size_t size = 0;
  std::memcpy(&size, data - kHeader, sizeof size);
  return size;
}

// A new block of that size, zeroed (as libavcodec's own buffers are: a
// damaged stream may leave parts of a picture unwritten); null when the
// system has no memory for it.
uint8_t* map_block(size_t size) {
  if (size > size_t(INT32_MAX) - kHeader) return nullptr;
  void* mapping = mmap(nullptr, kHeader + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  auto* data = static_cast<uint8_t*>(mapping) + kHeader;
  std::memcpy(data - kHeader, &size, sizeof size);
  return data;
}

struct BlockFree {
  void operator()(uint8_t* data) const { munmap(data - kHeader, kHeader + block_size(data)); }
};
using Block = std::unique_ptr<uint8_t, BlockFree>;

struct BlockSize {
  size_t operator()(const Block& block) const { return block_size(block.get()); }
};

// Freed picture blocks, kept for the next picture of any decoder. A steady
// stream needs a free block only between taking one for the picture it
// decodes and letting go of the one that picture replaces, and the decoders
// of a connection decode at most a few pictures at once (WorkPool), so one
// more block than that serves a whole room.
using SpareBlocks = Spares<Block, BlockSize>;
constexpr size_t kSpareBlocks = 4;

SpareBlocks& spare_blocks() {
  // Never destroyed: pictures may be freed on media threads while the process exits.
  static auto* blocks = new SpareBlocks(kSpareBlocks, BlockSize{});
  return *blocks;
}

}  // namespace

// The picture buffers of one decoder. libavcodec's own pools keep every
// buffer they ever made until the decoder closes, so a picture that a busy
// reader held a moment too long stays allocated, for every participant, for
// the rest of the call. This store takes its buffers from the spare blocks
// that all decoders share and hands each back there as soon as it is freed;
// a steady stream allocates nothing.
//
// The store lives as long as the decoder or any picture from it, whichever
// goes last: pictures are freed on readers' threads too.
class H264Decoder::PictureStore {
 public:
  PictureStore() = default;
  PictureStore(const PictureStore&) = delete;
  PictureStore& operator=(const PictureStore&) = delete;

  // For planar 4:2:0 pictures; anything else takes libavcodec's own buffers.
  static int get_buffer(AVCodecContext* context, AVFrame* frame, int flags);

  // The decoder is gone: the store goes with the last picture.
  void close() { release(); }

  size_t allocated() const { return m_in_use.load(); }

 private:
  // libavcodec's readers may run this far past the last plane.
  static constexpr size_t kTail = 16 + 64;

  static void free_buffer(void* opaque, uint8_t* data);
  uint8_t* take(size_t size);
  void give_back(uint8_t* data) {
    --m_in_use;
    spare_blocks().keep(Block(data));
  }
  void release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  ~PictureStore() = default;

  std::atomic<int> m_refs{1};  // the decoder's, and one a buffer handed out
  std::atomic<size_t> m_in_use{0};
};

int H264Decoder::PictureStore::get_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
  auto* store = static_cast<PictureStore*>(context->opaque);
  if (!store || !planar_420(frame->format) || frame->width <= 0 || frame->height <= 0) {
    return avcodec_default_get_buffer2(context, frame, flags);
  }
  int width = frame->width;
  int height = frame->height;
  int stride_align[AV_NUM_DATA_POINTERS] = {};
  avcodec_align_dimensions2(context, &width, &height, stride_align);
  // Luma rows a multiple of 128 bytes, so the half-width chroma rows are a
  // multiple of 64 and every plane starts on a 64-byte boundary: as strict as
  // anything libavcodec asks for.
  const size_t luma_stride = (size_t(width) + 127) & ~size_t{127};
  const size_t chroma_stride = luma_stride / 2;
  for (int plane = 0; plane < 3; ++plane) {
    const size_t stride = plane == 0 ? luma_stride : chroma_stride;
    if (stride_align[plane] <= 0 || stride % size_t(stride_align[plane]) != 0 || stride > size_t(INT32_MAX)) {
      return avcodec_default_get_buffer2(context, frame, flags);
    }
  }
  const size_t luma_size = luma_stride * size_t(height);
  const size_t chroma_size = chroma_stride * ((size_t(height) + 1) / 2);
  const size_t size = luma_size + 2 * chroma_size + kTail;
  uint8_t* data = store->take(size);
  if (!data) return AVERROR(ENOMEM);
  frame->buf[0] = av_buffer_create(data, size, &PictureStore::free_buffer, store, 0);
  if (!frame->buf[0]) {
    store->give_back(data);
    return AVERROR(ENOMEM);
  }
  store->m_refs.fetch_add(1, std::memory_order_relaxed);
  frame->data[0] = data;
  frame->data[1] = data + luma_size;
  frame->data[2] = data + luma_size + chroma_size;
  frame->linesize[0] = int(luma_stride);
  frame->linesize[1] = int(chroma_stride);
  frame->linesize[2] = int(chroma_stride);
  frame->extended_data = frame->data;
  return 0;
}

uint8_t* H264Decoder::PictureStore::take(size_t size) {
  uint8_t* data = spare_blocks().take(size).release();
  if (!data) data = map_block(size);
  if (data) ++m_in_use;
  return data;
}

void H264Decoder::PictureStore::free_buffer(void* opaque, uint8_t* data) {
  auto* store = static_cast<PictureStore*>(opaque);
  store->give_back(data);
  store->release();
}

// -------------------------------------------------------------- H264Decoder

bool H264Decoder::available() { return avcodec_find_decoder(AV_CODEC_ID_H264) != nullptr; }

std::unique_ptr<H264Decoder> H264Decoder::create() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return nullptr;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto* pictures = new PictureStore;
  if (context) {
    // One thread a decoder: a camera picture decodes in a few milliseconds on
    // one core, and every further thread holds pictures of its own in flight,
    // which a room of many participants multiplies.
    context->thread_count = 1;
    context->thread_type = FF_THREAD_SLICE;
    context->opaque = pictures;
    context->get_buffer2 = &PictureStore::get_buffer;
  }
  if (!context || !packet || !frame || avcodec_open2(context, codec, nullptr) < 0) {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    pictures->close();
    return nullptr;
  }
  return std::unique_ptr<H264Decoder>(new H264Decoder(context, packet, frame, pictures));
}

H264Decoder::~H264Decoder() {
  av_frame_free(&m_frame);
  av_packet_free(&m_packet);
  avcodec_free_context(&m_context);
  m_pictures->close();
}

size_t H264Decoder::pictures_allocated() const { return m_pictures->allocated(); }

size_t H264Decoder::spare_pictures() { return spare_blocks().count(); }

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
    if (!m_context_trimmed) {
      // libavcodec clears the decoder's state, a block of about 750 KB for
      // H.264, when it allocates it, and a stream writes to little of it:
      // once the first picture is handed on, the pages still blank go back
      // to the system. Its blocks come from the C allocator (posix_memalign),
      // and nothing else runs in this decoder meanwhile.
      m_context_trimmed = true;
      zelt::allocator::give_back_zero_pages(m_context->priv_data, malloc_usable_size(m_context->priv_data));
    }
  }
}

}  // namespace zelt::media::gst
