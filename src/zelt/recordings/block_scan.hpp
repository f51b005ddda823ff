// The walk over an encrypted block file (the ".pcm.enc" and ".opus.enc"
// tracks): each block in turn, read and decrypted in bounded memory, with
// recovery from damage.
//
// A block that does not read is a local loss, never a reason to drop what
// follows it. The walk looks for the next block that reads: the damaged
// block itself under the next index (a block missing before it), the block
// right behind it (as the next one, or in its place when the damaged one
// was a copy of an earlier block), the blob behind a damaged length taken as
// long as the blocks before it, then every offset after it, where a
// plausible length (as long as the blocks before it, or followed by another
// one) marks a candidate and the record cipher's authentication decides,
// under the indexes the damaged stretch could have held. A damaged length in
// front of an intact blob gives the blob back whole. The search has a reach,
// and a number of attempts that grows with the blocks that read, whatever a
// hostile file holds; it skips runs of zeros and a sparse file's holes.
//
// Bytes at the end of which nothing reads are a torn tail (an interrupted
// write, not damage) only when the search reached the end of the file and
// they look like one block cut short.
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

// A length a writer of this system could have written.
bool writable_length(uint32_t length);

// What a walk over a block file found.
struct BlockScan {
  uint32_t blocks = 0;      // blocks that read
  uint32_t next_index = 0;  // the index after the last block that read
  uint64_t end = 0;         // the end of the last block that read
  uint64_t plaintext = 0;   // bytes of plaintext that read
  uint64_t lost = 0;        // estimated plaintext bytes of the damaged stretches between blocks that read
  uint32_t damaged = 0;     // damaged stretches
  std::string damage;       // the first of them, for the log
  bool torn = false;        // the file ends in a torn block, after the last that read (or is one)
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
