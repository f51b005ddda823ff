// Outside bytes as the plaintext of an Opus track file: the segment reader,
// the decoder and the length must stay within their bounds.
#include "zelt/opus_track/records.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  for (const auto& segment : zelt::opus_track::segments(bytes)) {
    for (const auto& packet : segment.packets) {
      if (packet.payload.data() < data || packet.payload.data() + packet.payload.size() > data + size) std::abort();
    }
  }
  // Decoded as the recordings read a track: streamed, in bounded pieces.
  uint64_t handed = 0;
  size_t largest = 0;
  zelt::opus_track::StreamDecoder decoder([&](std::span<const int16_t> piece) {
    handed += piece.size();
    largest = std::max(largest, piece.size());
  });
  zelt::opus_track::RecordReader reader({[&](int64_t offset_ms) { decoder.segment(offset_ms); },
                                         [&](uint32_t timestamp, std::span<const uint8_t> payload) {
                                           (void)decoder.packet(timestamp, payload);
                                         }});
  reader.feed(bytes);
  if (decoder.finish() != handed || handed > zelt::opus_track::kMaxSamples) std::abort();
  if (largest > 2 * zelt::opus_track::StreamDecoder::kDefaultWindow + 16000) std::abort();
  const double seconds = zelt::opus_track::duration(bytes);
  if (seconds < 0 || seconds > static_cast<double>(zelt::opus_track::kMaxSamples) / 16000.0) std::abort();
  return 0;
}
