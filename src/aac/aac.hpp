// AAC packing of recorded tracks: 16 kHz mono 16-bit samples to one
// self-contained byte string, the "PAAC" container, and back to exactly the
// number of samples that went in.
//
// "PAAC" container (numbers unsigned 32-bit little-endian):
//   "PAAC" | priming | cookie length C | cookie (C bytes) | packet count N |
//   N packet sizes | the N raw AAC packets one after the other
// Priming is the number of frames the encoder put in front of the audio; the
// cookie is the encoder's decoder configuration, an MPEG-4 elementary stream
// descriptor around the AudioSpecificConfig (a bare AudioSpecificConfig is
// read too). Anything after the last packet is ignored.
//
// The codec is AAC low complexity, 16,000 Hz, one channel, 1,024 frames per
// packet, 32,000 bits per second.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

struct AVCodecContext;

namespace aac {

inline constexpr uint32_t kSampleRate = 16000;
inline constexpr uint32_t kFramesPerPacket = 1024;
inline constexpr int64_t kBitRate = 32000;
inline constexpr uint32_t kMaxCookie = 4096;

// The container of the samples.
zelt::result<std::vector<uint8_t>> encode(std::span<const int16_t> samples);

// Encodes samples that arrive in pieces; only the packets are held, about a
// sixteenth of the samples' size.
class Encoder {
 public:
  static zelt::result<Encoder> open();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  zelt::result<void> add(std::span<const int16_t> samples);
  // The container of everything added.
  zelt::result<std::vector<uint8_t>> finish();
  uint64_t samples() const;

 private:
  struct State;
  explicit Encoder(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

// The samples of a decoded container, handed over in order, in pieces.
using SampleSink = std::function<void(std::span<const int16_t>)>;

// Exactly `count` samples of the container, handed to the sink piece by
// piece as the packets decode. A count the packets cannot fill is refused
// as cut short before anything is decoded: every packet that holds bytes
// gives at most 1,024 samples, and a container without audio (no packets,
// or only empty ones) stands for at most one packet's worth of silence.
zelt::result<void> decode_to(std::span<const uint8_t> container, uint64_t count, const SampleSink& sink);

// The same, as one block of samples.
zelt::result<std::vector<int16_t>> decode(std::span<const uint8_t> container, uint64_t count);

// One codec context, encoder or decoder, freed with the object.
class Converter {
 public:
  // The AAC encoder at the format above; "AudioConverterNew: {}" on failure.
  static zelt::result<Converter> encoder();
  // The AAC decoder with the encoder's configuration (the cookie, empty for
  // the format's default); "AudioConverterNew: {}" on failure.
  static zelt::result<Converter> decoder(std::span<const uint8_t> cookie);

  Converter(Converter&&) noexcept = default;
  Converter& operator=(Converter&&) noexcept = default;
  ~Converter();

  AVCodecContext* get() const { return m_context.get(); }

 private:
  struct Free {
    void operator()(AVCodecContext* context) const;
  };
  explicit Converter(AVCodecContext* context) : m_context(context) {}
  std::unique_ptr<AVCodecContext, Free> m_context;
};

// The AudioSpecificConfig inside a cookie: the decoder-specific information
// of an elementary stream descriptor, or the cookie itself when it is none.
std::vector<uint8_t> audio_specific_config(std::span<const uint8_t> cookie);

}  // namespace aac
