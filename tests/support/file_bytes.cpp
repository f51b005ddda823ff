/*
 * Builds repeatable byte strings for test files and patches bytes inside an existing file.
 */
#include "support/file_bytes.hpp"

#include <fstream>

namespace zelt::testing {

std::string pseudo_random_bytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (auto& b : out) {
    seed = seed * 1103515245 + 12345;
    b = static_cast<char>(seed >> 16);
  }
  return out;
}

std::string le32(uint32_t value) {
  std::string out(4, '\0');
  // Lowest byte first: 0x01020304 gives 04 03 02 01.
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

void put_bytes(const std::filesystem::path& file, uint64_t offset, const std::string& bytes) {
  // Opening with in and out keeps the contents; out alone would truncate the file.
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  stream.seekp(static_cast<std::streamoff>(offset));
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zelt::testing
