// Outside bytes as the plaintext of an Opus track file: the segment reader,
// the decoder and the length must stay within their bounds.
#include "zelt/opus_track/records.hpp"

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
  auto samples = zelt::opus_track::decode(bytes);
  if (samples && samples.value().size() > zelt::opus_track::kMaxSamples) std::abort();
  const double seconds = zelt::opus_track::duration(bytes);
  if (seconds < 0 || seconds > static_cast<double>(zelt::opus_track::kMaxSamples) / 16000.0) std::abort();
  return 0;
}
