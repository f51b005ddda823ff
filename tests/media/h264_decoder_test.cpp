// The H.264 decoder of received video and the pictures it hands on: access
// units made here with libx264, damaged on purpose, and pictures laid out
// with padding as the decoder lays them out.
#include "media/gst/h264_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

namespace {

using zelt::media::gst::DecodedPicture;
using zelt::media::gst::H264Decoder;

struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// A 4:2:0 picture whose rows are wider than the picture (as the decoder's
// are), with each sample telling its plane and place.
FramePtr make_picture(int width, int height, int format = AV_PIX_FMT_YUV420P) {
  FramePtr frame(av_frame_alloc());
  frame->format = format;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame.get(), 64) < 0) return nullptr;
  for (int p = 0; p < 3; ++p) {
    const int rows = p == 0 ? height : (height + 1) / 2;
    const int columns = p == 0 ? width : (width + 1) / 2;
    for (int r = 0; r < rows; ++r) {
      uint8_t* row = frame->data[p] + r * frame->linesize[p];
      for (int c = 0; c < frame->linesize[p]; ++c) row[c] = c < columns ? uint8_t(p * 80 + r * 3 + c) : 0xEE;
    }
  }
  return frame;
}

TEST(DecodedPicture, ConvertsPaddedPlanesOfOddSizesToNv12) {
  for (auto [width, height] : {std::pair{33, 17}, std::pair{2, 2}, std::pair{1, 1}, std::pair{65, 7}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    auto source = make_picture(width, height);
    ASSERT_TRUE(source);
    ASSERT_GT(source->linesize[0], width);
    auto picture = DecodedPicture::wrap(source.get());
    ASSERT_TRUE(picture);
    source.reset();  // the picture holds its own reference
    EXPECT_EQ(picture->width(), uint32_t(width));
    EXPECT_EQ(picture->height(), uint32_t(height));

    const int half_w = (width + 1) / 2, half_h = (height + 1) / 2;
    const int stride_y = width + 5, stride_uv = half_w * 2 + 3;
    std::vector<uint8_t> y(size_t(stride_y) * height, 0x11), uv(size_t(stride_uv) * half_h, 0x11);
    picture->to_nv12(y.data(), stride_y, uv.data(), stride_uv);
    for (int r = 0; r < height; ++r) {
      for (int c = 0; c < width; ++c) ASSERT_EQ(y[r * stride_y + c], uint8_t(r * 3 + c)) << r << "," << c;
      for (int c = width; c < stride_y; ++c) ASSERT_EQ(y[r * stride_y + c], 0x11) << "luma padding written";
    }
    for (int r = 0; r < half_h; ++r) {
      for (int c = 0; c < half_w; ++c) {
        ASSERT_EQ(uv[r * stride_uv + 2 * c], uint8_t(80 + r * 3 + c));
        ASSERT_EQ(uv[r * stride_uv + 2 * c + 1], uint8_t(160 + r * 3 + c));
      }
      for (int c = half_w * 2; c < stride_uv; ++c) ASSERT_EQ(uv[r * stride_uv + c], 0x11) << "chroma padding written";
    }
  }
}

TEST(DecodedPicture, RefusesPicturesThatAreNotPlanar420) {
  auto source = make_picture(16, 16, AV_PIX_FMT_YUV444P);
  ASSERT_TRUE(source);
  EXPECT_FALSE(DecodedPicture::wrap(source.get()));
  auto full_range = make_picture(16, 16, AV_PIX_FMT_YUVJ420P);
  EXPECT_TRUE(DecodedPicture::wrap(full_range.get()));
}

// Access units of a small clip, one a picture, each picture a flat luma level
// of its own; a key frame every four pictures.
std::vector<std::vector<uint8_t>> encode_clip(int pictures, int width, int height) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return {};
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = AVRational{1, 15};
  context->gop_size = 4;
  context->max_b_frames = 0;
  context->thread_count = 1;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "ultrafast", 0);
  av_dict_set(&options, "tune", "zerolatency", 0);
  const int opened = avcodec_open2(context, codec, &options);
  av_dict_free(&options);
  std::vector<std::vector<uint8_t>> units;
  AVPacket* packet = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(context, packet) == 0) {
      units.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet);
    }
  };
  if (opened >= 0) {
    for (int i = 0; i < pictures; ++i) {
      auto frame = make_picture(width, height);
      for (int r = 0; r < height; ++r) std::memset(frame->data[0] + r * frame->linesize[0], 40 + 15 * i, width);
      frame->pts = i;
      avcodec_send_frame(context, frame.get());
      drain();
    }
    avcodec_send_frame(context, nullptr);
    drain();
  }
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return units;
}

// The luma sample at the centre of a decoded picture.
int centre_luma(const DecodedPicture& picture) {
  const int width = int(picture.width()), height = int(picture.height());
  std::vector<uint8_t> y(size_t(width) * height), uv(size_t(width + 1) * ((height + 1) / 2));
  picture.to_nv12(y.data(), width, uv.data(), width + 1);
  return y[size_t(height / 2) * width + width / 2];
}

struct Decoded {
  int64_t timestamp_us;
  int luma;  // the centre sample
};

TEST(H264Decoder, SkipsADamagedAccessUnitAndGoesOnFromTheNextKeyFrame) {
  constexpr int kWidth = 64, kHeight = 48;
  const auto units = encode_clip(9, kWidth, kHeight);
  if (units.empty()) GTEST_SKIP() << "libx264 is not available";
  ASSERT_EQ(units.size(), 9u);
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);

  std::vector<Decoded> out;
  auto decode = [&](const std::vector<uint8_t>& unit, int64_t at, bool wanted = true) {
    decoder->decode(unit.data(), unit.size(), at, wanted, [&](std::shared_ptr<DecodedPicture> picture, int64_t ts) {
      out.push_back({ts, centre_luma(*picture)});
    });
  };

  // Pictures 0-1 decode; picture 1 is not wanted but still decoded, so that
  // picture 2, which refers to it, comes out right.
  decode(units[0], 1000);
  decode(units[1], 2000, false);
  decode(units[2], 3000);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].timestamp_us, 1000);
  EXPECT_NEAR(out[0].luma, 40, 3);
  EXPECT_EQ(out[1].timestamp_us, 3000);
  EXPECT_NEAR(out[1].luma, 70, 3);

  // Picture 3 arrives as garbage behind a slice header, then nothing but a
  // start code: the decoder takes both without failing the stream.
  std::vector<uint8_t> damaged = units[3];
  for (size_t i = 6; i < damaged.size(); ++i) damaged[i] = uint8_t(std::rand());
  decode(damaged, 4000);
  decode({0, 0, 0, 1}, 4500);
  decode({}, 4600);

  // From the next key frame (picture 4) the pictures are whole again.
  out.clear();
  for (int i = 4; i < 9; ++i) decode(units[i], 1000 * (i + 1));
  ASSERT_EQ(out.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(out[i].timestamp_us, 1000 * (i + 5));
    EXPECT_NEAR(out[i].luma, 40 + 15 * (i + 4), 3) << "picture " << i + 4;
  }
}

TEST(H264Decoder, StartsOnlyAtAKeyFrameAndAPictureOutlivesTheDecoder) {
  constexpr int kWidth = 32, kHeight = 32;
  const auto units = encode_clip(5, kWidth, kHeight);
  if (units.empty()) GTEST_SKIP() << "libx264 is not available";
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  std::vector<std::shared_ptr<DecodedPicture>> kept;
  auto collect = [&](std::shared_ptr<DecodedPicture> picture, int64_t) { kept.push_back(std::move(picture)); };
  // Joining mid-stream: the pictures before the next key frame cannot be
  // made whole.
  for (int i = 1; i < 4; ++i) decoder->decode(units[i].data(), units[i].size(), i, true, collect);
  EXPECT_TRUE(kept.empty());
  decoder->decode(units[4].data(), units[4].size(), 4, true, collect);
  ASSERT_EQ(kept.size(), 1u);
  decoder.reset();
  EXPECT_NEAR(centre_luma(*kept[0]), 40 + 15 * 4, 3);
}

TEST(H264Decoder, HeldPicturesKeepTheirPixelsAndFreedOnesAreNotKept) {
  constexpr int kWidth = 64, kHeight = 48;
  const auto units = encode_clip(9, kWidth, kHeight);
  if (units.empty()) GTEST_SKIP() << "libx264 is not available";
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  // A slow reader holds pictures 2 and 5 while the decoder goes on.
  std::vector<std::shared_ptr<DecodedPicture>> held;
  size_t most = 0;
  for (int i = 0; i < 9; ++i) {
    decoder->decode(units[i].data(), units[i].size(), i, true, [&](std::shared_ptr<DecodedPicture> picture, int64_t) {
      EXPECT_NEAR(centre_luma(*picture), 40 + 15 * i, 3) << "picture " << i;
      if (i == 2 || i == 5) held.push_back(std::move(picture));
    });
    most = std::max(most, decoder->pictures_allocated());
  }
  ASSERT_EQ(held.size(), 2u);
  EXPECT_NEAR(centre_luma(*held[0]), 40 + 15 * 2, 3) << "a held picture was written over";
  EXPECT_NEAR(centre_luma(*held[1]), 40 + 15 * 5, 3) << "a held picture was written over";
  EXPECT_GE(most, 4u) << "two held pictures, a reference and the picture being decoded";
  // Once the reader lets go, the decoder keeps what it refers to and one spare.
  held.clear();
  EXPECT_LE(decoder->pictures_allocated(), 3u);
}

TEST(H264Decoder, DecodersShareAFewSparePicturesAndTakeTheirsFromThem) {
  constexpr int kWidth = 48, kHeight = 32;
  const auto units = encode_clip(6, kWidth, kHeight);
  if (units.empty()) GTEST_SKIP() << "libx264 is not available";
  // A room of eight streams, decoded in turn, each picture dropped at once.
  std::vector<std::unique_ptr<H264Decoder>> decoders;
  for (int i = 0; i < 8; ++i) decoders.push_back(H264Decoder::create());
  size_t shown = 0;
  for (const auto& unit : units) {
    for (auto& decoder : decoders) {
      decoder->decode(unit.data(), unit.size(), 0, true, [&](std::shared_ptr<DecodedPicture> picture, int64_t) {
        shown += centre_luma(*picture) > 0 ? 1 : 0;
      });
      EXPECT_LE(H264Decoder::spare_pictures(), 4u);
    }
  }
  EXPECT_EQ(shown, 8 * units.size());
  for (auto& decoder : decoders) EXPECT_LE(decoder->pictures_allocated(), 2u) << "only what it refers to";
  // The decoders' last pictures stay spare for the next one, a few of them.
  decoders.clear();
  const size_t spare = H264Decoder::spare_pictures();
  EXPECT_GE(spare, 1u);
  EXPECT_LE(spare, 4u);
  auto next = H264Decoder::create();
  next->decode(units[0].data(), units[0].size(), 0, true, [](std::shared_ptr<DecodedPicture>, int64_t) {});
  EXPECT_EQ(H264Decoder::spare_pictures(), spare - 1) << "a new decoder takes a spare picture of its size";
}

TEST(H264Decoder, GoesOnAtANewPictureSize) {
  const auto large = encode_clip(3, 64, 48);
  const auto small = encode_clip(3, 32, 32);
  if (large.empty() || small.empty()) GTEST_SKIP() << "libx264 is not available";
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  auto collect = [&](std::shared_ptr<DecodedPicture> picture, int64_t) {
    // Each clip's pictures start again at the first level.
    EXPECT_NEAR(centre_luma(*picture), 40 + 15 * int(sizes.size() % 3), 3);
    sizes.emplace_back(picture->width(), picture->height());
  };
  for (const auto* clip : {&large, &small}) {
    for (const auto& unit : *clip) decoder->decode(unit.data(), unit.size(), 0, true, collect);
  }
  const std::vector<std::pair<uint32_t, uint32_t>> expected{{64, 48}, {64, 48}, {64, 48},
                                                            {32, 32}, {32, 32}, {32, 32}};
  EXPECT_EQ(sizes, expected);
}

// The decoder gives back the blank pages of libavcodec's state after the
// first picture: every picture after that is the same, sample for sample, as
// what libavcodec decodes on its own.
TEST(H264Decoder, PicturesAreExactlyLibavcodecsAfterItsStateIsTrimmed) {
  constexpr int kWidth = 64, kHeight = 48;
  const auto units = encode_clip(9, kWidth, kHeight);
  if (units.empty()) GTEST_SKIP() << "libx264 is not available";
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  ASSERT_NE(codec, nullptr);
  AVCodecContext* plain = avcodec_alloc_context3(codec);
  plain->thread_count = 1;
  ASSERT_GE(avcodec_open2(plain, codec, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  FramePtr expected(av_frame_alloc());
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  const int chroma_width = (kWidth + 1) / 2, chroma_rows = (kHeight + 1) / 2;
  int compared = 0;
  for (const auto& unit : units) {
    packet->data = const_cast<uint8_t*>(unit.data());
    packet->size = int(unit.size());
    ASSERT_GE(avcodec_send_packet(plain, packet), 0);
    ASSERT_EQ(avcodec_receive_frame(plain, expected.get()), 0);
    decoder->decode(unit.data(), unit.size(), 0, true, [&](std::shared_ptr<DecodedPicture> picture, int64_t) {
      const auto planes = picture->planes();
      ASSERT_TRUE(planes);
      for (int p = 0; p < 3; ++p) {
        const int rows = p == 0 ? kHeight : chroma_rows, columns = p == 0 ? kWidth : chroma_width;
        for (int r = 0; r < rows; ++r) {
          ASSERT_EQ(std::memcmp(planes->planes[p] + r * planes->strides[p],
                                expected->data[p] + r * expected->linesize[p], size_t(columns)),
                    0)
              << "picture " << compared << ", plane " << p << ", row " << r;
        }
      }
      ++compared;
    });
    av_frame_unref(expected.get());
  }
  EXPECT_EQ(compared, 9);
  av_packet_free(&packet);
  avcodec_free_context(&plain);
}

}  // namespace
