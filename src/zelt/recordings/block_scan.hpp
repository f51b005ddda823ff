// The walk over an encrypted block file (the ".pcm.enc" and ".opus.enc"
// tracks): each block in turn, read and decrypted in bounded memory, with
// recovery from damage.
//
// A block that does not read is a local loss, never a reason to drop what
// follows it. The walk looks for the next block that reads: first right
// behind the damaged one (a damaged blob behind an intact length), then at
// every offset after it, where a plausible length followed by another one
// marks a candidate and the record cipher's authentication decides (under
// the indexes the damaged stretch could have held, judged by the size of
// the last block that read). A damaged length in front of an intact blob
// gives the blob back whole. The search has a reach and a number of
// attempts it never goes beyond, whatever a hostile file holds, and it
// skips a sparse file's holes.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace zelt::recordings {

// The largest plaintext of one block. Writers split what they hold into
// blocks of at most this size, so a length field beyond it is damage.
inline constexpr uint32_t kMaxBlockPlaintext = 4u * 1024 * 1024;

// What a walk over a block file found.
struct BlockScan {
  uint32_t blocks = 0;      // blocks that read
  uint32_t next_index = 0;  // the index after the last block that read
  uint64_t end = 0;         // the end of the last block that read
  uint64_t plaintext = 0;   // bytes of plaintext that read
  uint64_t lost = 0;        // estimated plaintext bytes of the damaged stretches between blocks that read
  uint32_t damaged = 0;     // damaged stretches
  std::string damage;       // the first of them, for the log
  bool torn = false;        // the file ends in a torn block, after the last that read
};

// Walks the block file of `size` bytes at the descriptor, its blocks bound
// to the scope: each block that reads goes to `block`, and each damaged
// stretch followed by a block that reads to `lost` with the plaintext
// length it held (as far as the stretch tells). A torn last block is no
// damage. Fails only when the key is not ready or the file cannot be read.
result<BlockScan> scan_blocks(int fd, uint64_t size, const std::string& scope,
                              const std::function<void(std::span<const uint8_t>)>& block,
                              const std::function<void(uint64_t)>& lost);

}  // namespace zelt::recordings
