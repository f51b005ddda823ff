/*
 * Writes the records of an Opus track, cuts stored bytes back into records, and turns those into
 * samples or a length in seconds. RecordReader drives the reading side: feed() finds where a
 * record ends and calls a handler, which passes it on to a consumer such as StreamDecoder or
 * DurationCounter. Both of these ignore packets until a segment start has come, and both place
 * packets through segment_base() and position(), so their timelines agree. Decoded samples wait in
 * a window before the sink gets them, so finish() must follow the last record.
 */
#include "zelt/opus_track/records.hpp"

#include <opus.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace zelt::opus_track {
namespace {

// Goes from the last byte down, so p[0] ends in the lowest bits: 0x34 0x12 gives 0x1234. The
// caller makes sure that the bytes are there.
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
  // With first = 0xFFFFFC40 and timestamp = 0, the unsigned difference wraps to 960, which is 320
  // samples after the base.
  const auto distance = static_cast<int32_t>(timestamp - first);
  if (distance < 0) return std::nullopt;
  const uint64_t at = base + static_cast<uint64_t>(distance) / 3;
  if (at >= kMaxSamples) return std::nullopt;
  return at;
}

uint64_t segment_base(int64_t offset_ms) {
  if (offset_ms <= 0) return 0;
  // The limit is applied in milliseconds (43,200,000) before the step to 16 samples per
  // millisecond, so a huge offset cannot overflow the product.
  return std::min<uint64_t>(static_cast<uint64_t>(offset_ms), kMaxSamples / 16) * 16;
}

}  // namespace

double packet_seconds(std::span<const uint8_t> payload) {
  const int samples =
      payload.empty() ? 0 : opus_packet_get_nb_samples(payload.data(), static_cast<opus_int32>(payload.size()), 48000);
  // libopus answers a malformed packet with a negative code, which falls back to 20 ms just as an
  // empty payload does.
  return samples > 0 ? samples / 48000.0 : 0.02;
}

double packets_seconds(std::span<const uint8_t> records) {
  double seconds = 0;
  // Only packet lengths are summed: segment offsets and the gaps between time stamps do not count,
  // unlike in duration().
  RecordReader reader(
      {[](int64_t) {}, [&](uint32_t, std::span<const uint8_t> payload) { seconds += packet_seconds(payload); }});
  reader.feed(records);
  return seconds;
}

void append_segment_start(std::vector<uint8_t>& out, int64_t offset_ms) {
  out.push_back(0);
  append_le(out, static_cast<uint64_t>(offset_ms), 8);
}

void append_packet(std::vector<uint8_t>& out, uint32_t rtp_timestamp, std::span<const uint8_t> payload) {
  // The length field has two bytes, so the field and the bytes copied must share this cut;
  // otherwise a reader would look for the next record in the wrong place.
  const size_t length = std::min(payload.size(), kMaxPayload);
  out.push_back(1);
  append_le(out, rtp_timestamp, 4);
  append_le(out, length, 2);
  out.insert(out.end(), payload.begin(), payload.begin() + static_cast<ptrdiff_t>(length));
}

// ------------------------------------------------------------ RecordReader

size_t RecordReader::record_length(std::span<const uint8_t> bytes) {
  // The bytes must not be empty; feed() checks that before each call.
  const uint8_t type = bytes[0];
  if (type == 0) return bytes.size() >= 9 ? 9 : 0;
  if (type == 1) {
    if (bytes.size() < 7) return 0;
    // The length field sits after the type byte and the four time stamp bytes. A payload of 100
    // bytes makes a record of 107, and an empty one still makes 7, so 0 can only mean incomplete.
    const size_t length = 7 + static_cast<size_t>(read_le(bytes.data() + 5, 2));
    return bytes.size() >= length ? length : 0;
  }
  return SIZE_MAX;
}

// Expects one complete record of a known type. The payload handed on is a view into that record,
// so a handler that keeps it must know how long those bytes live.
void RecordReader::deliver(std::span<const uint8_t> record) {
  if (record[0] == 0) {
    if (m_handler.segment) m_handler.segment(static_cast<int64_t>(read_le(record.data() + 1, 8)));
  } else if (m_handler.packet) {
    m_handler.packet(static_cast<uint32_t>(read_le(record.data() + 1, 4)), record.subspan(7));
  }
}

void RecordReader::feed(std::span<const uint8_t> bytes) {
  if (m_stopped) return;
  // A record begun in an earlier piece is completed first: its header, then
  // as much of the rest as its header asks for.
  while (!m_partial.empty() && !bytes.empty()) {
    const size_t header = m_partial[0] == 0 ? 9 : 7;
    const size_t wanted =
        m_partial.size() < header ? header : 7 + static_cast<size_t>(read_le(m_partial.data() + 5, 2));
    // Never zero, so the loop always moves on. With 5 bytes held of a packet with a 100-byte
    // payload, the first round takes 2 to complete the header and the second takes the 100.
    const size_t take = std::min(wanted - m_partial.size(), bytes.size());
    m_partial.insert(m_partial.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (const size_t length = record_length(m_partial); length != 0) {
      deliver(m_partial);
      // Cleared only after delivery, because the handler's payload points into this buffer.
      m_partial.clear();
    }
  }
  while (!bytes.empty()) {
    const size_t length = record_length(bytes);
    if (length == SIZE_MAX) {
      // Without a known type there is no length and so no next record; the flag makes later calls
      // to feed() ignore their bytes too.
      m_stopped = true;
      return;
    }
    if (length == 0) {
      m_partial.assign(bytes.begin(), bytes.end());
      return;
    }
    deliver(bytes.subspan(0, length));
    bytes = bytes.subspan(length);
  }
}

// ------------------------------------------------------------ StreamDecoder

struct StreamDecoder::Decoder {
  OpusDecoder* decoder = nullptr;
  ~Decoder() {
    if (decoder) opus_decoder_destroy(decoder);
  }
};

// A window of at least 1 keeps the silence buffer in advance() from being empty, which would loop
// forever. The 1920 samples are 120 ms at 16 kHz, the longest Opus packet.
StreamDecoder::StreamDecoder(SampleSink sink, uint64_t window)
    : m_sink(std::move(sink)), m_window_limit(std::max<uint64_t>(window, 1)), m_buffer(1920) {}

StreamDecoder::~StreamDecoder() = default;

void StreamDecoder::segment(int64_t offset_ms) {
  // Codec state must not carry over into a new segment. The window and m_emitted do stay, so
  // place() can settle gaps and overlaps between segments.
  m_decoder.reset();
  m_in_segment = true;
  m_base = segment_base(offset_ms);
  m_first.reset();
}

result<void> StreamDecoder::packet(uint32_t rtp_timestamp, std::span<const uint8_t> payload) {
  // Packets before the first segment start have no place.
  if (!m_in_segment) return ok();
  if (!m_decoder) {
    auto made = std::make_unique<Decoder>();
    int error = 0;
    made->decoder = opus_decoder_create(16000, 1, &error);
    if (!made->decoder || error != OPUS_OK) return fail("декодер Opus: ошибка " + std::to_string(error));
    m_decoder = std::move(made);
  }
  // Set before decoding, so a first packet that does not decode still anchors the segment, as it
  // does in DurationCounter.
  if (!m_first) m_first = rtp_timestamp;
  const int count = opus_decode(m_decoder->decoder, payload.data(), static_cast<opus_int32>(payload.size()),
                                m_buffer.data(), static_cast<int>(m_buffer.size()), 0);
  // A packet that does not decode is skipped without an error and leaves its place to silence.
  if (count <= 0) return ok();
  const auto at = position(m_base, *m_first, rtp_timestamp);
  if (!at) return ok();
  const uint64_t end = std::min<uint64_t>(*at + static_cast<uint64_t>(count), kMaxSamples);
  place(*at, std::span<const int16_t>(m_buffer.data(), static_cast<size_t>(end - *at)));
  return ok();
}

void StreamDecoder::place(uint64_t at, std::span<const int16_t> samples) {
  if (at + samples.size() <= m_emitted) return;
  // Samples already handed over cannot change, so only the rest is kept: with m_emitted = 1000,
  // 320 samples at 900 lose their first 100 and land at offset 0.
  const uint64_t skip = at < m_emitted ? m_emitted - at : 0;
  samples = samples.subspan(static_cast<size_t>(skip));
  // A jump ahead (a long pause, or a damaged time stamp) is handed over as
  // silence in pieces, so that the window never holds more than its limit
  // and a few bytes of a track cannot claim gigabytes.
  if (const uint64_t ahead = at + skip - m_emitted; ahead > m_window_limit) advance(ahead - m_window_limit);
  // At most the window limit by now, since advance() has moved m_emitted up. Growing fills the gap
  // with zeros, and where packets overlap the later call wins.
  const auto offset = static_cast<size_t>(at + skip - m_emitted);
  if (m_window.size() < offset + samples.size()) m_window.resize(offset + samples.size(), 0);
  std::copy(samples.begin(), samples.end(), m_window.begin() + static_cast<ptrdiff_t>(offset));
  // Handed over in large steps, so each sample is moved once or twice, not
  // at every packet.
  if (m_window.size() > 2 * m_window_limit) emit(m_window.size() - static_cast<size_t>(m_window_limit));
}

void StreamDecoder::emit(size_t count) {
  if (count == 0) return;
  if (m_sink) m_sink(std::span<const int16_t>(m_window.data(), count));
  m_window.erase(m_window.begin(), m_window.begin() + static_cast<ptrdiff_t>(count));
  // Moves together with the erase, so that m_window[0] stays sample number m_emitted.
  m_emitted += count;
}

void StreamDecoder::advance(uint64_t count) {
  // With a limit of 160,000, a count of 240,000 and 960 samples held, the 960 go out first, then
  // silence in pieces of 160,000 and 79,040.
  const auto held = static_cast<size_t>(std::min<uint64_t>(count, m_window.size()));
  emit(held);
  count -= held;
  const std::vector<int16_t> silence(static_cast<size_t>(std::min<uint64_t>(count, m_window_limit)), 0);
  while (count > 0) {
    const auto piece = static_cast<size_t>(std::min<uint64_t>(count, silence.size()));
    if (m_sink) m_sink(std::span<const int16_t>(silence.data(), piece));
    m_emitted += piece;
    count -= piece;
  }
}

uint64_t StreamDecoder::finish() {
  emit(m_window.size());
  m_decoder.reset();
  return m_emitted;
}

// ------------------------------------------------------------ DurationCounter

void DurationCounter::close_segment() {
  // The 320 samples stand for a last packet of 20 ms. The maximum is kept because a later segment
  // may end before an earlier one.
  if (m_in_segment && m_first) m_longest = std::max(m_longest, std::min<uint64_t>(m_last + 320, kMaxSamples));
}

void DurationCounter::segment(int64_t offset_ms) {
  close_segment();
  m_in_segment = true;
  m_base = segment_base(offset_ms);
  m_first.reset();
  m_last = m_base;
}

void DurationCounter::packet(uint32_t rtp_timestamp) {
  if (!m_in_segment) return;
  if (!m_first) m_first = rtp_timestamp;
  // Taking the maximum keeps a packet that arrives out of order from shortening the segment.
  if (auto at = position(m_base, *m_first, rtp_timestamp)) m_last = std::max(m_last, *at);
}

double DurationCounter::seconds() const {
  uint64_t longest = m_longest;
  // Counts the open segment without closing it, so this may be called between records. Offset 1000
  // ms with stamps 0 and 48000 gives 16000 + 16000 + 320 samples, or 2.02 s.
  if (m_in_segment && m_first) longest = std::max(longest, std::min<uint64_t>(m_last + 320, kMaxSamples));
  return static_cast<double>(longest) / 16000.0;
}

// ------------------------------------------------------------ whole bytes

std::vector<Segment> segments(std::span<const uint8_t> bytes) {
  std::vector<Segment> out;
  RecordReader reader({[&](int64_t offset_ms) { out.push_back(Segment{offset_ms, {}}); },
                       [&](uint32_t timestamp, std::span<const uint8_t> payload) {
                         // The views stay valid as long as `bytes` does: a single feed() delivers
                         // straight from its input, never from the reader's partial buffer.
                         if (!out.empty()) out.back().packets.push_back(Packet{timestamp, payload});
                       }});
  reader.feed(bytes);
  return out;
}

result<std::vector<int16_t>> decode(std::span<const uint8_t> bytes) {
  std::vector<int16_t> out;
  StreamDecoder decoder([&](std::span<const int16_t> piece) { out.insert(out.end(), piece.begin(), piece.end()); },
                        kMaxSamples);
  std::optional<std::string> error;
  RecordReader reader({[&](int64_t offset_ms) { decoder.segment(offset_ms); },
                       [&](uint32_t timestamp, std::span<const uint8_t> payload) {
                         // A handler cannot stop the reader, so the first error is kept and the
                         // remaining packets are passed over.
                         if (error) return;
                         if (auto done = decoder.packet(timestamp, payload); !done) error = done.error();
                       }});
  reader.feed(bytes);
  if (error) return fail(*error);
  // With the whole track as the window nothing is handed over earlier, so this call is what fills
  // `out`.
  decoder.finish();
  return out;
}

double duration(std::span<const uint8_t> bytes) {
  DurationCounter counter;
  RecordReader reader({[&](int64_t offset_ms) { counter.segment(offset_ms); },
                       [&](uint32_t timestamp, std::span<const uint8_t>) { counter.packet(timestamp); }});
  reader.feed(bytes);
  return counter.seconds();
}

}  // namespace zelt::opus_track
