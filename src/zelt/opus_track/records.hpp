// Opus track records: the plaintext format of ".opus.enc" track files, which
// keep a participant's voice as the Opus packets that arrived, and the
// readers that turn them back into 16 kHz mono samples.
//
// Records, all numbers little-endian:
//   segment start: 0x00, then the signed 64-bit offset in milliseconds of the
//                  segment's first packet after the call's start (9 bytes);
//   packet:        0x01, the RTP time stamp (u32, 48 kHz clock), the payload
//                  length n (u16), then n bytes of one Opus packet.
// A segment is a segment start and the packets up to the next one. Readers
// stop quietly at an unknown type byte or a truncated record.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace zelt::opus_track {

inline constexpr size_t kMaxPayload = 65535;
// The longest track a reader makes, so that reading a track never needs
// more than this much memory. The writer already refuses time stamps that
// run ahead of the call's wall clock (see TrackRecorder), so no real call
// comes near it.
inline constexpr uint64_t kMaxSamples = 16000ull * 3600 * 12;

void append_segment_start(std::vector<uint8_t>& out, int64_t offset_ms);
// The payload is cut to its first 65,535 bytes.
void append_packet(std::vector<uint8_t>& out, uint32_t rtp_timestamp, std::span<const uint8_t> payload);

struct Packet {
  uint32_t rtp_timestamp = 0;
  std::span<const uint8_t> payload;  // inside the bytes that were read
};

struct Segment {
  int64_t offset_ms = 0;
  std::vector<Packet> packets;
};

// The segments of the record bytes; packets before the first segment start
// are dropped. The payloads point into `bytes`.
std::vector<Segment> segments(std::span<const uint8_t> bytes);

// The records decoded with libopus into 16 kHz mono samples, each segment
// placed by its offset and each packet by its time stamp; silence where no
// packet was. Fails only when a decoder cannot be made.
result<std::vector<int16_t>> decode(std::span<const uint8_t> bytes);

// The length in seconds that decode gives, counting one 20 ms packet after
// the last time stamp.
double duration(std::span<const uint8_t> bytes);

}  // namespace zelt::opus_track
