// Bytes for the files that tests write and damage: a pseudo-random fill that
// is the same in every run, little-endian numbers, and bytes overwritten in
// place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zelt::testing {

// `size` bytes of a linear congruential sequence started at the seed.
std::string pseudo_random_bytes(size_t size, uint32_t seed);

// The value as 4 bytes, little-endian.
std::string le32(uint32_t value);

// Overwrites the file's bytes at the offset, leaving the rest as it is.
void put_bytes(const std::filesystem::path& file, uint64_t offset, const std::string& bytes);

}  // namespace zelt::testing
