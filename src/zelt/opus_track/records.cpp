#include "zelt/opus_track/records.hpp"

#include <opus.h>

#include <algorithm>
#include <optional>
#include <string>

namespace zelt::opus_track {
namespace {

uint64_t read_le(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

void append_le(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Where a packet lands, in samples of 16 kHz: its segment's start plus its
// distance from the segment's first packet. The distance is a signed 32-bit
// difference of the time stamps (so a wrap of the RTP clock is followed); a
// packet that lies before the segment's first one, or beyond the longest
// track, has no place.
std::optional<uint64_t> position(uint64_t base, uint32_t first, uint32_t timestamp) {
  const auto distance = static_cast<int32_t>(timestamp - first);
  if (distance < 0) return std::nullopt;
  const uint64_t at = base + static_cast<uint64_t>(distance) / 3;
  if (at >= kMaxSamples) return std::nullopt;
  return at;
}

uint64_t segment_base(int64_t offset_ms) {
  if (offset_ms <= 0) return 0;
  return std::min<uint64_t>(static_cast<uint64_t>(offset_ms), kMaxSamples / 16) * 16;
}

}  // namespace

void append_segment_start(std::vector<uint8_t>& out, int64_t offset_ms) {
  out.push_back(0);
  append_le(out, static_cast<uint64_t>(offset_ms), 8);
}

void append_packet(std::vector<uint8_t>& out, uint32_t rtp_timestamp, std::span<const uint8_t> payload) {
  const size_t length = std::min(payload.size(), kMaxPayload);
  out.push_back(1);
  append_le(out, rtp_timestamp, 4);
  append_le(out, length, 2);
  out.insert(out.end(), payload.begin(), payload.begin() + static_cast<ptrdiff_t>(length));
}

std::vector<Segment> segments(std::span<const uint8_t> bytes) {
  std::vector<Segment> out;
  size_t at = 0;
  while (at < bytes.size()) {
    const uint8_t type = bytes[at];
    const size_t left = bytes.size() - at;
    if (type == 0) {
      if (left < 9) break;
      out.push_back(Segment{static_cast<int64_t>(read_le(bytes.data() + at + 1, 8)), {}});
      at += 9;
    } else if (type == 1) {
      if (left < 7) break;
      const auto length = static_cast<size_t>(read_le(bytes.data() + at + 5, 2));
      if (left < 7 + length) break;
      if (!out.empty()) {
        out.back().packets.push_back(
            Packet{static_cast<uint32_t>(read_le(bytes.data() + at + 1, 4)), bytes.subspan(at + 7, length)});
      }
      at += 7 + length;
    } else {
      break;
    }
  }
  return out;
}

result<std::vector<int16_t>> decode(std::span<const uint8_t> bytes) {
  std::vector<int16_t> out;
  std::vector<opus_int16> buffer(1920);
  for (const auto& segment : segments(bytes)) {
    if (segment.packets.empty()) continue;
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(16000, 1, &error);
    if (!decoder || error != OPUS_OK) {
      if (decoder) opus_decoder_destroy(decoder);
      return fail("декодер Opus: ошибка " + std::to_string(error));
    }
    const uint64_t base = segment_base(segment.offset_ms);
    const uint32_t first = segment.packets.front().rtp_timestamp;
    for (const auto& packet : segment.packets) {
      const int count = opus_decode(decoder, packet.payload.data(), static_cast<opus_int32>(packet.payload.size()),
                                    buffer.data(), static_cast<int>(buffer.size()), 0);
      if (count <= 0) continue;
      auto at = position(base, first, packet.rtp_timestamp);
      if (!at) continue;
      const uint64_t end = std::min<uint64_t>(*at + static_cast<uint64_t>(count), kMaxSamples);
      if (out.size() < end) out.resize(end, 0);
      std::copy(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(end - *at),
                out.begin() + static_cast<ptrdiff_t>(*at));
    }
    opus_decoder_destroy(decoder);
  }
  return out;
}

double duration(std::span<const uint8_t> bytes) {
  uint64_t longest = 0;
  for (const auto& segment : segments(bytes)) {
    if (segment.packets.empty()) continue;
    const uint64_t base = segment_base(segment.offset_ms);
    const uint32_t first = segment.packets.front().rtp_timestamp;
    uint64_t last = base;
    for (const auto& packet : segment.packets) {
      if (auto at = position(base, first, packet.rtp_timestamp)) last = std::max(last, *at);
    }
    longest = std::max(longest, std::min<uint64_t>(last + 320, kMaxSamples));
  }
  return static_cast<double>(longest) / 16000.0;
}

}  // namespace zelt::opus_track
