// Outside bytes as the plaintext of a compressed track: the sample count and
// the "PAAC" container. Decoding must give exactly the count or an error, and
// never more samples than the container's packets can fill.
#include "aac/aac.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t count = 0;
  std::memcpy(&count, data, 8);
  const std::span<const uint8_t> container(data + 8, size - 8);
  auto samples = aac::decode(container, count);
  if (samples && samples.value().size() != count) std::abort();
  // Every packet takes at least its 4-byte size: a count this large cannot
  // have decoded.
  if (samples && count > uint64_t{container.size()} / 4 * aac::kFramesPerPacket) std::abort();
  auto config = aac::audio_specific_config(container);
  if (config.size() > container.size()) std::abort();
  return 0;
}
