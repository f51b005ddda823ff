#include "zelt/recordings/block_scan.hpp"

#include "base/files.hpp"
#include "local_audio/local_audio.hpp"
#include "zelt/recordings/cipher.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace zelt::recordings {
namespace {

using local_audio::kChunkOverhead;

std::string error_text(int code) { return std::strerror(code); }

uint32_t read_le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

// The largest blob a block may carry.
constexpr uint64_t kMaxBlob = uint64_t{kMaxBlockPlaintext} + kChunkOverhead;

// A length a writer of this system could have written.
bool writable_length(uint32_t length) { return length >= kChunkOverhead && length <= kMaxBlob; }

// Past a damaged stretch the reader looks this far for the next block that
// reads, and makes at most this many decryption attempts per file: enough
// for the damage a disk does, bounded whatever a hostile file holds.
constexpr uint64_t kResyncReach = 64ull * 1024 * 1024;
constexpr int kResyncAttempts = 2048;

// A buffered view of a file from a moving offset, so that a walk reads it in
// large pieces and holds at most one block (and a little more) at a time.
class Window {
 public:
  Window(int fd, uint64_t size) : m_fd(fd), m_size(size) {}

  // The bytes [offset, offset + n); the caller keeps them inside the size.
  result<std::span<const uint8_t>> get(uint64_t offset, size_t n) {
    if (offset < m_start || offset + n > m_start + m_length) {
      const size_t capacity = std::max(kPiece, n);
      if (m_buffer.size() < capacity) m_buffer.resize(capacity);
      const auto wanted = static_cast<size_t>(std::min<uint64_t>(m_buffer.size(), m_size - offset));
      const int64_t got = files::read_at(m_fd, std::span<uint8_t>(m_buffer.data(), wanted), offset);
      if (got < 0) return fail(error_text(static_cast<int>(-got)));
      m_start = offset;
      m_length = static_cast<size_t>(got);
      // The file was cut shorter while it was read.
      if (m_length < n) return fail(error_text(EIO));
    }
    return std::span<const uint8_t>(m_buffer.data() + (offset - m_start), n);
  }

 private:
  static constexpr size_t kPiece = 1024 * 1024;
  int m_fd;
  uint64_t m_size;
  std::vector<uint8_t> m_buffer;
  uint64_t m_start = 0;
  size_t m_length = 0;
};

// The walk over a block file with its recovery from damage.
class BlockWalk {
 public:
  BlockWalk(int fd, uint64_t size, const std::string& scope, const local_audio::LocalAudio& cipher)
      : m_window(fd, size), m_fd(fd), m_size(size), m_scope(scope), m_cipher(cipher) {}

  result<BlockScan> run(const std::function<void(std::span<const uint8_t>)>& block,
                        const std::function<void(uint64_t)>& lost) {
    uint64_t at = 0;
    uint32_t index = 0;
    while (m_size - at >= 4) {
      BOOST_OUTCOME_TRY(auto head, m_window.get(at, 4));
      const uint32_t length = read_le32(head.data());
      const bool framed = writable_length(length) && length <= m_size - at - 4;
      std::string why = "кусок " + std::to_string(index) + " повреждён";
      if (framed) {
        BOOST_OUTCOME_TRY(auto blob, m_window.get(at + 4, length));
        auto plain = m_cipher.decrypt(m_scope, index, blob);
        if (plain) {
          deliver(block, plain.value(), at + 4 + length, index);
          at += 4 + uint64_t{length};
          ++index;
          continue;
        }
        why = plain.error();
      }
      // A blob that runs past the end is the torn last block of an
      // interrupted write, unless something that reads follows it: its
      // length is one a writer could have written, or what follows is too
      // short to have held any block at all.
      const bool torn = !framed && length > m_size - at - 4 &&
                        (writable_length(length) || m_size - at < 4 + kChunkOverhead);
      BOOST_OUTCOME_TRY(auto next, resync(at, index, framed ? std::optional<uint32_t>(length) : std::nullopt));
      if (!next) {
        // The last block's length may be what was damaged: its blob is then
        // the rest of the file, and still reads.
        const uint64_t rest = m_size - at - 4;
        if (rest >= kChunkOverhead && rest <= kMaxBlob && (!framed || length != rest)) {
          BOOST_OUTCOME_TRY(auto blob, m_window.get(at + 4, static_cast<size_t>(rest)));
          if (auto plain = m_cipher.decrypt(m_scope, index, blob)) {
            deliver(block, plain.value(), m_size, index);
            return m_scan;
          }
        }
        if (torn) {
          m_scan.torn = true;
        } else {
          note_damage(why);
        }
        return m_scan;
      }
      // A damaged length in front of an intact blob: the blob is the bytes
      // up to the next block, and it still reads under its own index.
      if (next->skipped == 1 && next->at - at - 4 <= kMaxBlob && next->at - at - 4 >= kChunkOverhead) {
        BOOST_OUTCOME_TRY(auto blob, m_window.get(at + 4, static_cast<size_t>(next->at - at - 4)));
        if (auto plain = m_cipher.decrypt(m_scope, index, blob)) {
          deliver(block, plain.value(), next->at, index);
          deliver(block, next->plaintext, next->at + 4 + next->length, index + 1);
          at = next->at + 4 + next->length;
          index += 2;
          continue;
        }
      }
      note_damage(why);
      // Each lost block took its length field and the cipher's overhead.
      const uint64_t framing = uint64_t{next->skipped} * (4 + kChunkOverhead);
      const uint64_t gone = next->at - at > framing ? next->at - at - framing : 0;
      m_scan.lost += gone;
      if (lost) lost(gone);
      index += next->skipped;
      deliver(block, next->plaintext, next->at + 4 + next->length, index);
      at = next->at + 4 + next->length;
      ++index;
    }
    // Fewer than four bytes after the last block: a torn length field.
    if (at < m_size) m_scan.torn = true;
    return m_scan;
  }

 private:
  struct Found {
    uint64_t at = 0;       // where the block that reads begins
    uint32_t length = 0;   // its blob's length
    uint32_t skipped = 0;  // blocks between the damage and it: its index is the damaged one's plus this
    std::vector<uint8_t> plaintext;
  };

  void deliver(const std::function<void(std::span<const uint8_t>)>& block, std::span<const uint8_t> plain,
               uint64_t end, uint32_t index) {
    if (block) block(plain);
    ++m_scan.blocks;
    m_scan.plaintext += plain.size();
    m_scan.end = end;
    m_scan.next_index = index + 1;
    m_typical = 4 + kChunkOverhead + plain.size();
  }

  void note_damage(const std::string& why) {
    if (m_scan.damaged++ == 0) m_scan.damage = why;
  }

  // Whether a block could begin at p: a length a writer could have written,
  // inside the file, followed by the end of the file or by another such
  // length (a torn one included). Random bytes rarely pass both tests.
  result<std::optional<uint32_t>> plausible(uint64_t p) {
    if (m_size - p < 4) return std::optional<uint32_t>();
    BOOST_OUTCOME_TRY(auto head, m_window.get(p, 4));
    const uint32_t length = read_le32(head.data());
    if (!writable_length(length) || length > m_size - p - 4) return std::optional<uint32_t>();
    // Read on its own, so that the window stays where the scan is.
    const uint64_t after = p + 4 + length;
    if (m_size - after >= 4) {
      uint8_t next[4];
      const int64_t got = files::read_at(m_fd, next, after);
      if (got < 0) return fail(error_text(static_cast<int>(-got)));
      if (got < 4 || !writable_length(read_le32(next))) return std::optional<uint32_t>();
    }
    return std::optional<uint32_t>(length);
  }

  // The block at p under one of the indexes near the estimate, if it reads.
  result<std::optional<Found>> try_at(uint64_t p, uint32_t length, uint32_t index,
                                      std::span<const uint32_t> skips) {
    BOOST_OUTCOME_TRY(auto blob, m_window.get(p + 4, length));
    for (const uint32_t skip : skips) {
      if (m_attempts >= kResyncAttempts) return std::optional<Found>();
      ++m_attempts;
      if (auto plain = m_cipher.decrypt(m_scope, index + skip, blob)) {
        return std::optional<Found>(Found{p, length, skip, std::move(plain).value()});
      }
    }
    return std::optional<Found>();
  }

  // The next block after the damage at `at` (block `index`) that reads.
  result<std::optional<Found>> resync(uint64_t at, uint32_t index, std::optional<uint32_t> framed_length) {
    // A damaged blob behind an intact length: the next block follows it.
    if (framed_length) {
      const uint64_t p = at + 4 + *framed_length;
      BOOST_OUTCOME_TRY(auto length, plausible(p));
      if (length) {
        const uint32_t one[] = {1};
        BOOST_OUTCOME_TRY(auto found, try_at(p, *length, index, one));
        if (found) return found;
      }
    }
    // Otherwise every offset after the damage, up to the reach. A run of
    // zeros is skipped at the file system's holes (a sparse file is read in
    // no time), and its lengths are never plausible.
    const uint64_t reach = std::min(m_size, at + kResyncReach);
    uint64_t next_hole_check = 0;
    for (uint64_t p = at + 1; p + 4 + kChunkOverhead <= reach; ++p) {
      if (m_attempts >= kResyncAttempts) break;
      BOOST_OUTCOME_TRY(auto head, m_window.get(p, 4));
      if (read_le32(head.data()) == 0 && p >= next_hole_check) {
        next_hole_check = p + 65536;
        const off_t data = ::lseek(m_fd, static_cast<off_t>(p), SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // nothing but a hole to the end
        if (data > 0 && static_cast<uint64_t>(data) > p + 4) p = static_cast<uint64_t>(data) - 4;
        continue;
      }
      BOOST_OUTCOME_TRY(auto length, plausible(p));
      if (!length) continue;
      // How many blocks the stretch held, judged by the last block that
      // read; the nearest counts are tried first.
      const uint64_t typical = m_typical ? m_typical : 4 + uint64_t{*length};
      const auto estimate = static_cast<uint32_t>(std::max<uint64_t>(1, (p - at + typical / 2) / typical));
      std::vector<uint32_t> skips;
      for (const int64_t delta : {0, -1, 1, -2, 2}) {
        const int64_t k = int64_t{estimate} + delta;
        if (k >= 1) skips.push_back(static_cast<uint32_t>(k));
      }
      for (const uint32_t k : {1u, 2u, 3u}) {
        if (std::find(skips.begin(), skips.end(), k) == skips.end()) skips.push_back(k);
      }
      BOOST_OUTCOME_TRY(auto found, try_at(p, *length, index, skips));
      if (found) return found;
    }
    return std::optional<Found>();
  }

  Window m_window;
  int m_fd;
  uint64_t m_size;
  const std::string& m_scope;
  const local_audio::LocalAudio& m_cipher;
  BlockScan m_scan;
  uint64_t m_typical = 0;
  int m_attempts = 0;
};

}  // namespace

result<BlockScan> scan_blocks(int fd, uint64_t size, const std::string& scope,
                              const std::function<void(std::span<const uint8_t>)>& block,
                              const std::function<void(uint64_t)>& lost) {
  auto store = ready_cipher();
  if (!store) return fail(kKeyUnavailable);
  return BlockWalk(fd, size, scope, *store).run(block, lost);
}


}  // namespace zelt::recordings
