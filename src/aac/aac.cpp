#include "aac/aac.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

namespace aac {
using zelt::fail;
using zelt::result;

namespace {

constexpr uint8_t kMagic[4] = {'P', 'A', 'A', 'C'};

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

void put_le32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// The library's own notes (the encoder's average quantiser at every close)
// would fill standard error with a line per converted track; its warnings
// and errors still show. A level someone chose on purpose stays.
void quiet_library_notes() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_WARNING);
  });
}

void set_mono(AVCodecContext* context) {
  quiet_library_notes();
  context->sample_rate = static_cast<int>(kSampleRate);
  const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  av_channel_layout_uninit(&context->ch_layout);
  (void)av_channel_layout_copy(&context->ch_layout, &mono);
  context->thread_count = 1;
}

// ------------------------------------------------------------ the cookie

// MPEG-4 descriptor tags of an elementary stream descriptor.
constexpr uint8_t kEsTag = 0x03;
constexpr uint8_t kDecoderConfigTag = 0x04;
constexpr uint8_t kDecoderSpecificTag = 0x05;
constexpr uint8_t kSlConfigTag = 0x06;

void put_descriptor(std::vector<uint8_t>& out, uint8_t tag, const std::vector<uint8_t>& body) {
  out.push_back(tag);
  // The length in the four-byte form with continuation bits.
  const auto size = static_cast<uint32_t>(body.size());
  out.push_back(static_cast<uint8_t>(0x80 | ((size >> 21) & 0x7f)));
  out.push_back(static_cast<uint8_t>(0x80 | ((size >> 14) & 0x7f)));
  out.push_back(static_cast<uint8_t>(0x80 | ((size >> 7) & 0x7f)));
  out.push_back(static_cast<uint8_t>(size & 0x7f));
  out.insert(out.end(), body.begin(), body.end());
}

// The encoder's configuration wrapped as an elementary stream descriptor,
// the form in which AAC encoders hand out their magic cookie.
std::vector<uint8_t> make_cookie(std::span<const uint8_t> config, int64_t bit_rate) {
  std::vector<uint8_t> specific;
  put_descriptor(specific, kDecoderSpecificTag, std::vector<uint8_t>(config.begin(), config.end()));
  std::vector<uint8_t> decoder_config = {
      0x40,              // object type: MPEG-4 audio
      (0x05 << 2) | 1,   // stream type: audio, upstream 0, reserved 1
      0x00, 0x00, 0x00,  // buffer size
  };
  for (int shift : {24, 16, 8, 0}) decoder_config.push_back(static_cast<uint8_t>(bit_rate >> shift));  // max
  for (int shift : {24, 16, 8, 0}) decoder_config.push_back(static_cast<uint8_t>(bit_rate >> shift));  // average
  decoder_config.insert(decoder_config.end(), specific.begin(), specific.end());
  std::vector<uint8_t> es = {0x00, 0x00, 0x00};  // ES id, flags
  put_descriptor(es, kDecoderConfigTag, decoder_config);
  put_descriptor(es, kSlConfigTag, {0x02});
  std::vector<uint8_t> out;
  put_descriptor(out, kEsTag, es);
  return out;
}

// Reads one descriptor header at `at`: its tag, and the bounds of its body
// cut to the data. False when no header fits.
bool read_descriptor(std::span<const uint8_t> data, size_t at, uint8_t& tag, size_t& begin, size_t& end) {
  if (at >= data.size()) return false;
  tag = data[at++];
  size_t size = 0;
  for (int i = 0; i < 4; ++i) {
    if (at >= data.size()) return false;
    const uint8_t byte = data[at++];
    size = (size << 7) | (byte & 0x7f);
    if (!(byte & 0x80)) break;
  }
  begin = at;
  end = std::min(data.size(), at + size);
  return true;
}

}  // namespace

std::vector<uint8_t> audio_specific_config(std::span<const uint8_t> cookie) {
  uint8_t tag = 0;
  size_t begin = 0, end = 0;
  if (cookie.empty() || cookie[0] != kEsTag || !read_descriptor(cookie, 0, tag, begin, end)) {
    return {cookie.begin(), cookie.end()};
  }
  auto es = cookie.subspan(begin, end - begin);
  if (es.size() < 3) return {};
  const uint8_t flags = es[2];
  size_t at = 3;
  if (flags & 0x80) at += 2;                             // depends on another stream
  if ((flags & 0x40) && at < es.size()) at += 1 + es[at];  // URL
  if (flags & 0x20) at += 2;                             // OCR stream
  // The decoder configuration, then the decoder-specific information in it.
  while (read_descriptor(es, at, tag, begin, end)) {
    if (tag == kDecoderConfigTag) {
      auto config = es.subspan(begin, end - begin);
      size_t inner = 13;
      while (read_descriptor(config, inner, tag, begin, end)) {
        if (tag == kDecoderSpecificTag) return {config.begin() + begin, config.begin() + end};
        inner = end;
      }
      return {};
    }
    at = end;
  }
  return {};
}

// ------------------------------------------------------------ Converter

void Converter::Free::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }

Converter::~Converter() = default;

result<Converter> Converter::encoder() {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) return fail("AudioConverterNew: " + std::to_string(AVERROR_ENCODER_NOT_FOUND));
  Converter converter(avcodec_alloc_context3(codec));
  if (!converter.get()) return fail("AudioConverterNew: " + std::to_string(AVERROR(ENOMEM)));
  AVCodecContext* context = converter.get();
  set_mono(context);
  context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context->bit_rate = kBitRate;
  context->profile = FF_PROFILE_AAC_LOW;
  // The decoder configuration goes into the container, not into the packets.
  context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (const int status = avcodec_open2(context, codec, nullptr); status < 0) {
    return fail("AudioConverterNew: " + std::to_string(status));
  }
  return converter;
}

result<Converter> Converter::decoder(std::span<const uint8_t> cookie) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!codec) return fail("AudioConverterNew: " + std::to_string(AVERROR_DECODER_NOT_FOUND));
  Converter converter(avcodec_alloc_context3(codec));
  if (!converter.get()) return fail("AudioConverterNew: " + std::to_string(AVERROR(ENOMEM)));
  AVCodecContext* context = converter.get();
  set_mono(context);
  context->request_sample_fmt = AV_SAMPLE_FMT_FLTP;
  const std::vector<uint8_t> config = audio_specific_config(cookie);
  if (!config.empty()) {
    context->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (context->extradata) {
      std::memcpy(context->extradata, config.data(), config.size());
      context->extradata_size = static_cast<int>(config.size());
    }
  }
  if (const int status = avcodec_open2(context, codec, nullptr); status < 0) {
    // A configuration the decoder does not take is dropped, as a cookie the
    // platform converter refuses is; the stream's own format stands then.
    av_freep(&context->extradata);
    context->extradata_size = 0;
    Converter plain(avcodec_alloc_context3(codec));
    if (!plain.get()) return fail("AudioConverterNew: " + std::to_string(AVERROR(ENOMEM)));
    set_mono(plain.get());
    plain.get()->request_sample_fmt = AV_SAMPLE_FMT_FLTP;
    if (const int again = avcodec_open2(plain.get(), codec, nullptr); again < 0) {
      return fail("AudioConverterNew: " + std::to_string(again));
    }
    return plain;
  }
  return converter;
}

// ------------------------------------------------------------ encode

struct Encoder::State {
  Converter converter;
  FramePtr frame;
  PacketPtr packet;
  int frame_size = static_cast<int>(kFramesPerPacket);
  std::vector<float> pending;  // samples of a frame not yet full
  std::vector<std::vector<uint8_t>> packets;
  int64_t pts = 0;
  uint64_t samples = 0;

  explicit State(Converter c) : converter(std::move(c)) {}

  // Hands packets over until the encoder wants more input (or has ended).
  int drain() {
    for (;;) {
      const int status = avcodec_receive_packet(converter.get(), packet.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return 0;
      if (status < 0) return status;
      packets.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet.get());
    }
  }

  // One frame of the pending samples, filled up with silence (the decoder
  // cuts the last one off again by the stored sample count).
  result<void> send_pending() {
    AVCodecContext* context = converter.get();
    frame->nb_samples = frame_size;
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = static_cast<int>(kSampleRate);
    if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0 ||
        av_frame_get_buffer(frame.get(), 0) < 0) {
      return fail("кодирование AAC: " + std::to_string(AVERROR(ENOMEM)));
    }
    auto* out = reinterpret_cast<float*>(frame->data[0]);
    std::copy(pending.begin(), pending.end(), out);
    std::fill(out + pending.size(), out + frame_size, 0.0f);
    pending.clear();
    frame->pts = pts;
    pts += frame_size;
    int status = avcodec_send_frame(context, frame.get());
    av_frame_unref(frame.get());
    if (status < 0) return fail("кодирование AAC: " + std::to_string(status));
    if ((status = drain()) < 0) return fail("кодирование AAC: " + std::to_string(status));
    return zelt::ok();
  }
};

Encoder::Encoder(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

result<Encoder> Encoder::open() {
  BOOST_OUTCOME_TRY(auto converter, Converter::encoder());
  auto state = std::make_unique<State>(std::move(converter));
  state->frame.reset(av_frame_alloc());
  state->packet.reset(av_packet_alloc());
  if (!state->frame || !state->packet) return fail("кодирование AAC: " + std::to_string(AVERROR(ENOMEM)));
  const AVCodecContext* context = state->converter.get();
  if (context->frame_size > 0) state->frame_size = context->frame_size;
  state->pending.reserve(static_cast<size_t>(state->frame_size));
  return Encoder(std::move(state));
}

uint64_t Encoder::samples() const { return m_state->samples; }

result<void> Encoder::add(std::span<const int16_t> samples) {
  State& s = *m_state;
  s.samples += samples.size();
  const auto frame_size = static_cast<size_t>(s.frame_size);
  while (!samples.empty()) {
    const size_t take = std::min(samples.size(), frame_size - s.pending.size());
    for (size_t i = 0; i < take; ++i) s.pending.push_back(static_cast<float>(samples[i]) / 32768.0f);
    samples = samples.subspan(take);
    if (s.pending.size() == frame_size) {
      BOOST_OUTCOME_TRY(s.send_pending());
    }
  }
  return zelt::ok();
}

result<std::vector<uint8_t>> Encoder::finish() {
  State& s = *m_state;
  AVCodecContext* context = s.converter.get();
  if (s.samples > 0) {
    if (!s.pending.empty()) {
      BOOST_OUTCOME_TRY(s.send_pending());
    }
    int status = avcodec_send_frame(context, nullptr);
    if (status < 0) return fail("кодирование AAC: " + std::to_string(status));
    if ((status = s.drain()) < 0) return fail("кодирование AAC: " + std::to_string(status));
  }

  const auto priming = static_cast<uint32_t>(std::max(context->initial_padding, 0));
  std::vector<uint8_t> cookie;
  if (context->extradata_size > 0) {
    cookie = make_cookie(std::span<const uint8_t>(context->extradata, static_cast<size_t>(context->extradata_size)),
                         kBitRate);
    if (cookie.size() > kMaxCookie) cookie.clear();
  }

  size_t total = 16 + cookie.size() + 4 * s.packets.size();
  for (const auto& p : s.packets) total += p.size();
  std::vector<uint8_t> out;
  out.reserve(total);
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  put_le32(out, priming);
  put_le32(out, static_cast<uint32_t>(cookie.size()));
  out.insert(out.end(), cookie.begin(), cookie.end());
  put_le32(out, static_cast<uint32_t>(s.packets.size()));
  for (const auto& p : s.packets) put_le32(out, static_cast<uint32_t>(p.size()));
  for (auto& p : s.packets) {
    out.insert(out.end(), p.begin(), p.end());
    std::vector<uint8_t>().swap(p);
  }
  s.packets.clear();
  return out;
}

result<std::vector<uint8_t>> encode(std::span<const int16_t> samples) {
  BOOST_OUTCOME_TRY(auto encoder, Encoder::open());
  BOOST_OUTCOME_TRY(encoder.add(samples));
  return encoder.finish();
}

// ------------------------------------------------------------ decode

result<void> decode_to(std::span<const uint8_t> bytes, uint64_t count, const SampleSink& sink) {
  constexpr const char* kCut = "AAC-кусок обрезан";
  if (bytes.size() < 4) return fail(kCut);
  if (std::memcmp(bytes.data(), kMagic, 4) != 0) return fail("не AAC-кусок");
  if (bytes.size() < 12) return fail(kCut);
  const uint32_t priming = le32(bytes.data() + 4);
  const uint32_t cookie_length = le32(bytes.data() + 8);
  if (bytes.size() - 12 < uint64_t{cookie_length} + 4) return fail(kCut);
  const auto cookie = bytes.subspan(12, cookie_length);
  const size_t table = 16 + size_t{cookie_length};
  const uint32_t packet_count = le32(bytes.data() + 12 + cookie_length);
  if ((bytes.size() - table) / 4 < packet_count) return fail(kCut);

  std::vector<std::span<const uint8_t>> packets;
  packets.reserve(packet_count);
  size_t at = table + 4 * size_t{packet_count};
  uint64_t filled = 0;  // packets that hold audio
  for (uint32_t i = 0; i < packet_count; ++i) {
    const uint32_t size = le32(bytes.data() + table + 4 * size_t{i});
    if (bytes.size() - at < size) return fail(kCut);
    packets.push_back(bytes.subspan(at, size));
    at += size;
    if (size > 0) ++filled;
  }

  // Every packet that holds bytes gives at most one packet's worth of
  // frames, and a container without any stands for at most one packet's
  // worth of silence: a count beyond that cannot have come from these
  // packets, and decoding it would only make up silence.
  const uint64_t capacity = std::max<uint64_t>(filled, 1) * kFramesPerPacket;
  if (count > capacity) return fail(kCut);

  // The samples go to the sink in pieces: the encoder's leading frames are
  // dropped, and nothing beyond the count is handed over.
  uint64_t to_skip = priming;
  uint64_t handed = 0;
  std::vector<int16_t> piece;
  piece.reserve(4096);
  auto put = [&](std::span<const int16_t> samples) {
    const auto skip = static_cast<size_t>(std::min<uint64_t>(to_skip, samples.size()));
    to_skip -= skip;
    samples = samples.subspan(skip);
    const auto take = static_cast<size_t>(std::min<uint64_t>(count - handed, samples.size()));
    if (take == 0) return;
    sink(samples.subspan(0, take));
    handed += take;
  };

  if (filled > 0) {
    BOOST_OUTCOME_TRY(auto converter, Converter::decoder(cookie));
    AVCodecContext* context = converter.get();
    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!frame || !packet) return fail("распаковка AAC: " + std::to_string(AVERROR(ENOMEM)));

    auto drain = [&]() -> int {
      for (;;) {
        const int status = avcodec_receive_frame(context, frame.get());
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return 0;
        if (status < 0) return status;
        const auto frames = static_cast<size_t>(std::max(frame->nb_samples, 0));
        piece.clear();
        if (frame->format == AV_SAMPLE_FMT_FLTP || frame->format == AV_SAMPLE_FMT_FLT) {
          const auto* in = reinterpret_cast<const float*>(frame->data[0]);
          for (size_t i = 0; i < frames; ++i) {
            const float scaled = std::nearbyint(in[i] * 32768.0f);
            piece.push_back(static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f)));
          }
        } else if (frame->format == AV_SAMPLE_FMT_S16P || frame->format == AV_SAMPLE_FMT_S16) {
          const auto* in = reinterpret_cast<const int16_t*>(frame->data[0]);
          piece.assign(in, in + frames);
        } else {
          av_frame_unref(frame.get());
          return AVERROR_PATCHWELCOME;
        }
        av_frame_unref(frame.get());
        put(piece);
      }
    };

    for (const auto& data : packets) {
      // An empty packet holds no audio; handed over, it would read as the
      // end of the stream.
      if (data.empty()) continue;
      // The decoder reads a little past the end of its input: each packet
      // goes over in a padded buffer of its own.
      if (av_new_packet(packet.get(), static_cast<int>(data.size())) < 0) {
        return fail("распаковка AAC: " + std::to_string(AVERROR(ENOMEM)));
      }
      std::memcpy(packet->data, data.data(), data.size());
      int status = avcodec_send_packet(context, packet.get());
      av_packet_unref(packet.get());
      if (status < 0) return fail("распаковка AAC: " + std::to_string(status));
      if ((status = drain()) < 0) return fail("распаковка AAC: " + std::to_string(status));
    }
    int status = avcodec_send_packet(context, nullptr);
    if (status < 0) return fail("распаковка AAC: " + std::to_string(status));
    if ((status = drain()) < 0) return fail("распаковка AAC: " + std::to_string(status));
  }

  // Up to the count with silence, never more than the capacity allowed.
  const std::vector<int16_t> silence(4096, 0);
  while (handed < count) {
    const auto take = static_cast<size_t>(std::min<uint64_t>(count - handed, silence.size()));
    sink(std::span<const int16_t>(silence.data(), take));
    handed += take;
  }
  return zelt::ok();
}

result<std::vector<int16_t>> decode(std::span<const uint8_t> container, uint64_t count) {
  std::vector<int16_t> out;
  bool reserved = false;
  BOOST_OUTCOME_TRY(decode_to(container, count, [&](std::span<const int16_t> piece) {
    // The count has passed decode_to's capacity test before the first piece.
    if (!reserved) out.reserve(static_cast<size_t>(count));
    reserved = true;
    out.insert(out.end(), piece.begin(), piece.end());
  }));
  return out;
}

}  // namespace aac
