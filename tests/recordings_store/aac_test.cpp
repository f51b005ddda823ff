// AAC packing: the "PAAC" container round trip keeps the exact length and
// the timing of the audio, and damaged containers are refused by name.
#include "aac/aac.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace {

std::vector<int16_t> tone(size_t count, double hz = 440.0, double amplitude = 12000.0) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / 16000.0)));
  }
  return out;
}

std::vector<uint8_t> packed(std::span<const int16_t> samples) {
  auto container = aac::encode(samples);
  EXPECT_TRUE(container.has_value()) << (container ? "" : container.error());
  return container ? container.value() : std::vector<uint8_t>{};
}

uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

std::string decode_error(std::span<const uint8_t> bytes, uint64_t count) {
  auto decoded = aac::decode(bytes, count);
  return decoded ? "decoded " + std::to_string(decoded.value().size()) : decoded.error();
}

// Cross-correlation of the two signals at a lag of `lag` samples.
double correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int lag) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto j = static_cast<std::ptrdiff_t>(i) + lag;
    if (j >= 0 && j < static_cast<std::ptrdiff_t>(b.size())) sum += double(a[i]) * double(b[static_cast<size_t>(j)]);
  }
  return sum;
}

TEST(Aac, AToneComesBackWithItsLengthTimingAndShape) {
  // A length that is no whole number of packets, and a tone that changes
  // pitch, so that a shift of the audio cannot hide behind its period.
  std::vector<int16_t> input = tone(20000, 440.0);
  const auto rising = tone(4321, 950.0, 9000.0);
  input.insert(input.end(), rising.begin(), rising.end());
  const auto container = packed(input);
  ASSERT_GT(container.size(), 16u);
  EXPECT_EQ(std::string(container.begin(), container.begin() + 4), "PAAC");

  auto decoded = aac::decode(container, input.size());
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  const auto& output = decoded.value();
  ASSERT_EQ(output.size(), input.size());

  int best_lag = 0;
  double best = -1e300;
  for (int lag = -2048; lag <= 2048; ++lag) {
    const double value = correlation(input, output, lag);
    if (value > best) {
      best = value;
      best_lag = lag;
    }
  }
  EXPECT_EQ(best_lag, 0);

  double signal = 0, noise = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    signal += double(input[i]) * input[i];
    noise += (double(input[i]) - output[i]) * (double(input[i]) - output[i]);
  }
  const double snr = 10 * std::log10(signal / std::max(noise, 1.0));
  EXPECT_GT(snr, 15.0);
}

TEST(Aac, EveryLengthDecodesToExactlyItsCount) {
  for (size_t count : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{16000}}) {
    SCOPED_TRACE(count);
    const auto input = tone(count);
    const auto container = packed(input);
    auto decoded = aac::decode(container, count);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded.value().size(), count);
  }
}

TEST(Aac, TheContainerCarriesPrimingAndTheDecoderConfiguration) {
  const auto container = packed(tone(3000));
  EXPECT_GT(le32(container, 4), 0u);  // the encoder's leading frames
  const uint32_t cookie_length = le32(container, 8);
  ASSERT_GT(cookie_length, 0u);
  ASSERT_LE(cookie_length, aac::kMaxCookie);
  const std::span<const uint8_t> cookie(container.data() + 12, cookie_length);
  // An AudioSpecificConfig of AAC LC (object type 2), 16 kHz (index 8), mono.
  const auto config = aac::audio_specific_config(cookie);
  ASSERT_GE(config.size(), 2u);
  EXPECT_EQ(config[0] >> 3, 2);
  EXPECT_EQ(((config[0] & 7) << 1) | (config[1] >> 7), 8);
  EXPECT_EQ((config[1] >> 3) & 0x0f, 1);
  // A bare configuration reads as itself.
  EXPECT_EQ(aac::audio_specific_config(config), config);
}

TEST(Aac, ExtraBytesAfterTheLastPacketAreIgnored) {
  const auto input = tone(5000);
  auto container = packed(input);
  const auto plain = aac::decode(container, input.size());
  container.insert(container.end(), {1, 2, 3, 4, 5});
  const auto padded = aac::decode(container, input.size());
  ASSERT_TRUE(plain && padded);
  EXPECT_EQ(plain.value(), padded.value());
}

TEST(Aac, AnEmptyContainerGivesNoSamples) {
  const std::vector<uint8_t> empty = {'P', 'A', 'A', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto decoded = aac::decode(empty, 0);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_TRUE(decoded.value().empty());

  // Empty packets hold no audio and do not end the stream early.
  const std::vector<uint8_t> hollow = {'P', 'A', 'A', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  decoded = aac::decode(hollow, 5);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded.value(), std::vector<int16_t>(5, 0));

  // A container without packets stands for up to one packet of silence.
  decoded = aac::decode(empty, 1024);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded.value(), std::vector<int16_t>(1024, 0));
}

TEST(Aac, EmptyPacketsCountForNoSamples) {
  // A megabyte of empty packets claims 256 Ki packets; their count would
  // have stood for 256 Mi samples of silence, half a gigabyte.
  const uint32_t packets = 256 * 1024;
  std::vector<uint8_t> hollow = {'P', 'A', 'A', 'C', 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) hollow.push_back(static_cast<uint8_t>(packets >> (8 * i)));
  hollow.resize(hollow.size() + 4 * size_t{packets}, 0);
  EXPECT_EQ(decode_error(hollow, uint64_t{packets} * 1024), "AAC-кусок обрезан");
  EXPECT_EQ(decode_error(hollow, 1025), "AAC-кусок обрезан");
  const auto decoded = aac::decode(hollow, 1024);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded.value().size(), 1024u);
}

TEST(Aac, DamagedContainersAreRefusedByName) {
  const auto input = tone(5000);
  const auto container = packed(input);
  const uint32_t cookie = le32(container, 8);
  const uint32_t packets = le32(container, 12 + cookie);
  ASSERT_GT(packets, 1u);
  const size_t table_end = 16 + cookie + 4 * size_t{packets};
  auto cut = [&](size_t length) { return std::vector<uint8_t>(container.begin(), container.begin() + length); };
  auto wrong_magic = container;
  wrong_magic[0] = 'X';

  const std::string truncated = "AAC-кусок обрезан";
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint64_t count;
    std::string error;
  } cases[] = {
      {"three bytes", cut(3), 0, truncated},
      {"no cookie length", cut(11), 0, truncated},
      {"inside the cookie", cut(12 + cookie / 2), 0, truncated},
      {"one byte short inside the size table", cut(table_end - 1), input.size(), truncated},
      {"one byte short inside the last packet", cut(container.size() - 1), input.size(), truncated},
      {"four bytes of something else", {'R', 'I', 'F', 'F'}, 0, "не AAC-кусок"},
      {"a wrong magic", wrong_magic, input.size(), "не AAC-кусок"},
      // A count the packets cannot hold is refused before anything is
      // allocated for it.
      {"a count beyond the packets", container, uint64_t{packets} * 1024 + 1, truncated},
      {"an absurd count", container, uint64_t{1} << 62, truncated},
      {"more than a packet of silence without packets", {'P', 'A', 'A', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       1025, truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_error(c.bytes, c.count), c.error);
  }
}

TEST(Aac, AHugePacketCountInATinyContainerIsCutShort) {
  std::vector<uint8_t> bytes = {'P', 'A', 'A', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0};
  EXPECT_EQ(decode_error(bytes, 10), "AAC-кусок обрезан");
}

}  // namespace
