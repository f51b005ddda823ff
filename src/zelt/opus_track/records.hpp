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
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace zelt::opus_track {

inline constexpr size_t kMaxPayload = 65535;
// The longest track a reader makes, so that reading a track never needs
// more than this much memory. The writer already refuses time stamps that
// run ahead of the call's wall clock (see TrackRecorder), so no real call
// comes near it.
inline constexpr uint64_t kMaxSamples = 16000ull * 3600 * 12;

// The length in seconds of one Opus packet (20 ms when it does not tell).
double packet_seconds(std::span<const uint8_t> payload);

// The length in seconds of the packets in record bytes.
double packets_seconds(std::span<const uint8_t> records);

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

// Reads records from bytes that arrive in pieces (a record may go on in the
// next piece) and hands each one over as soon as it is complete. Reading
// stops, as it does for whole bytes, at an unknown type byte; a record that
// is still incomplete at the end is never handed over.
class RecordReader {
 public:
  struct Handler {
    std::function<void(int64_t offset_ms)> segment;
    std::function<void(uint32_t rtp_timestamp, std::span<const uint8_t> payload)> packet;
  };
  explicit RecordReader(Handler handler) : m_handler(std::move(handler)) {}

  void feed(std::span<const uint8_t> bytes);
  // Forgets a record cut off by a gap in the bytes: reading goes on with
  // the next piece as a fresh start of records.
  void drop_partial() { m_partial.clear(); }

 private:
  // The length of the complete record at the start of the bytes; 0 when it
  // is not complete yet; SIZE_MAX at an unknown type byte.
  static size_t record_length(std::span<const uint8_t> bytes);
  void deliver(std::span<const uint8_t> record);

  Handler m_handler;
  std::vector<uint8_t> m_partial;  // the start of a record cut at the end of a piece
  bool m_stopped = false;
};

// Receives 16 kHz mono samples in order from sample 0, in pieces.
using SampleSink = std::function<void(std::span<const int16_t>)>;

// Decodes records as they are read and hands the samples over in order.
// Packets are placed as decode() places them; samples stay in a window of
// their own until later packets can no longer land on them, so a packet
// that lands further back than the window is dropped (decode() keeps the
// whole track as the window).
class StreamDecoder {
 public:
  // Ten seconds: far more than the jitter of packets or the overlap of a
  // new segment with the end of the one before.
  static constexpr uint64_t kDefaultWindow = 16000 * 10;

  explicit StreamDecoder(SampleSink sink, uint64_t window = kDefaultWindow);
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  void segment(int64_t offset_ms);
  // Fails only when a decoder cannot be made.
  result<void> packet(uint32_t rtp_timestamp, std::span<const uint8_t> payload);
  // Hands over what the window holds; the samples handed over in all.
  uint64_t finish();

 private:
  void place(uint64_t at, std::span<const int16_t> samples);
  void emit(size_t count);
  // Hands over the next samples: what the window holds, then silence.
  void advance(uint64_t count);

  SampleSink m_sink;
  uint64_t m_window_limit;
  struct Decoder;
  std::unique_ptr<Decoder> m_decoder;  // of the current segment, made at its first packet
  bool m_in_segment = false;
  uint64_t m_base = 0;
  std::optional<uint32_t> m_first;     // the segment's first time stamp
  uint64_t m_emitted = 0;              // samples handed over
  std::vector<int16_t> m_window;       // the samples from m_emitted on
  std::vector<int16_t> m_buffer;
};

// The length in seconds that decode gives, counted from records as they are
// read.
class DurationCounter {
 public:
  void segment(int64_t offset_ms);
  void packet(uint32_t rtp_timestamp);
  double seconds() const;

 private:
  void close_segment();
  bool m_in_segment = false;
  uint64_t m_base = 0;
  std::optional<uint32_t> m_first;
  uint64_t m_last = 0;
  uint64_t m_longest = 0;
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
