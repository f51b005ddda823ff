/*
 * Converts a stream that may be cut anywhere, even inside a float. floats_of leaves an incomplete
 * float's bytes with the caller, while push keeps unconsumed samples and a fractional read
 * position in the object. One Resampler and one carry therefore belong to one stream, fed in
 * order.
 */
#include "zelt/call/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zelt::call {

// A rate of 0 counts as 1, because a step of 0 would keep push looping without advancing. 48,000
// Hz gives a step of 3, 8,000 Hz one of 0.5.
Resampler::Resampler(uint32_t rate) : m_step(static_cast<double>(std::max<uint32_t>(rate, 1)) / 16000.0) {}

void Resampler::reset() {
  m_pending.clear();
  m_position = 0;
}

int16_t to_sample(double value) {
  return static_cast<int16_t>(std::clamp(value, -1.0, 1.0) * 32767.0);
}

std::vector<int16_t> Resampler::push(std::span<const float> samples) {
  for (float sample : samples) m_pending.push_back(std::isfinite(sample) ? sample : 0.0f);
  std::vector<int16_t> out;
  const auto size = static_cast<double>(m_pending.size());
  if (m_step >= 1) {
    // The mean over [position, position + step), the samples at both ends
    // weighted by how much of them lies inside.
    while (m_position + m_step <= size) {
      // At 44,100 Hz the step is 2.75625: the first output takes samples 0 and 1 whole and 0.75625
      // of sample 2, whose remainder opens the next output.
      const double end = m_position + m_step;
      double sum = 0;
      double at = m_position;
      auto index = static_cast<size_t>(at);
      while (at < end && index < m_pending.size()) {
        const double next = std::min(static_cast<double>(index + 1), end);
        sum += static_cast<double>(m_pending[index]) * (next - at);
        at = next;
        ++index;
      }
      out.push_back(to_sample(sum / m_step));
      m_position = end;
    }
  } else {
    // The right-hand neighbour must exist, so the last sample waits: at 8 kHz, pending {0, 1}
    // yields 0 and 0.5 and keeps the 1.
    while (m_position + 1 < size) {
      const auto index = static_cast<size_t>(m_position);
      const double fraction = m_position - static_cast<double>(index);
      out.push_back(to_sample(m_pending[index] * (1 - fraction) + m_pending[index + 1] * fraction));
      m_position += m_step;
    }
  }
  // Drop the samples that lie wholly behind the next output sample.
  const auto used = std::min(static_cast<size_t>(m_position), m_pending.size());
  m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<ptrdiff_t>(used));
  // The fraction survives the shift, so the next call resumes inside a sample: 2.75625 becomes
  // 0.75625 once two samples are dropped.
  m_position -= static_cast<double>(used);
  return out;
}

std::vector<float> floats_of(std::span<const uint8_t> bytes, std::vector<uint8_t>& carry) {
  std::vector<uint8_t> joined;
  if (!carry.empty()) {
    joined = carry;
    joined.insert(joined.end(), bytes.begin(), bytes.end());
    bytes = joined;
  }
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    const uint32_t bits = bytes[4 * i] | (bytes[4 * i + 1] << 8) | (bytes[4 * i + 2] << 16) |
                          (static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
    std::memcpy(&out[i], &bits, 4);
  }
  // Seven bytes give one float and a carry of three. With an old carry, `bytes` views the copy in
  // `joined`, so overwriting `carry` here is sound.
  carry.assign(bytes.begin() + static_cast<ptrdiff_t>(out.size() * 4), bytes.end());
  return out;
}

}  // namespace zelt::call
