// The own voice's conversion into the internal format: the capture helper's
// 32-bit float samples at its own rate become 16 kHz signed 16-bit samples.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zelt::call {

class Resampler {
 public:
  // `rate` is the helper's rate in Hz (at least 1).
  explicit Resampler(uint32_t rate);

  // Takes float samples (a value that is not finite counts as 0) and answers
  // the 16 kHz samples they complete; the rest waits for the next call.
  // Above 16 kHz each output sample is the mean of the input over its
  // 1/16,000 s (so 48 kHz gives the mean of every 3 samples); below, the
  // input is interpolated linearly.
  std::vector<int16_t> push(std::span<const float> samples);

  // Forgets the samples not yet converted.
  void reset();

 private:
  double m_step;                // input samples per output sample
  std::vector<float> m_pending;
  double m_position = 0;        // where the next output sample starts, in m_pending
};

// Bytes of little-endian 32-bit floats as samples; `carry` holds the 1 to 3
// bytes of a sample cut at the end of the previous piece, and keeps those of
// this one, so that a sample split across two pieces is read whole.
std::vector<float> floats_of(std::span<const uint8_t> bytes, std::vector<uint8_t>& carry);

// A value of -1..1 as a 16-bit sample: clamped, times 32,767, truncated
// toward zero.
int16_t to_sample(double value);

}  // namespace zelt::call
