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

// Past a damaged stretch the reader looks this far for the next block that
// reads. Its decryption attempts are bounded too: a file starts with a
// budget, and every block that reads earns a few more, so a recording
// with many damaged blocks is searched to its end while a file of which
// nothing reads (random or hostile bytes) costs a bounded amount of work.
constexpr uint64_t kResyncReach = 64ull * 1024 * 1024;
constexpr uint64_t kResyncAttempts = 2048;
constexpr uint64_t kAttemptsPerBlock = 4;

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

  // The first offset in [from, limit) whose byte is not zero, or the limit.
  // The holes of a sparse file are skipped without reading them.
  result<uint64_t> next_nonzero(uint64_t from, uint64_t limit) {
    bool look_for_data = true;
    while (from < limit) {
      if (look_for_data) {
        const off_t data = ::lseek(m_fd, static_cast<off_t>(from), SEEK_DATA);
        if (data < 0 && errno == ENXIO) return limit;  // nothing but a hole to the end
        if (data > 0 && static_cast<uint64_t>(data) > from) {
          from = std::min<uint64_t>(static_cast<uint64_t>(data), limit);
        }
        if (from >= limit) return limit;
      }
      const auto n = static_cast<size_t>(std::min<uint64_t>(kPiece, limit - from));
      BOOST_OUTCOME_TRY(auto piece, get(from, n));
      const auto found = std::find_if(piece.begin(), piece.end(), [](uint8_t b) { return b != 0; });
      if (found != piece.end()) return from + static_cast<uint64_t>(found - piece.begin());
      from += n;
      look_for_data = true;
    }
    return limit;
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
      BOOST_OUTCOME_TRY(auto next, recover(at, index, length, framed));
      if (!next) {
        BOOST_OUTCOME_TRY(const bool torn, torn_tail(at, length, framed));
        if (torn) {
          m_scan.torn = true;
        } else {
          note_damage(why);
        }
        return m_scan;
      }
      const uint64_t stretch = next->at - at;
      const uint32_t skipped = next->index - index;
      if (stretch == 0 && skipped == 0) {
        // The block itself, behind a damaged length: nothing is lost.
        deliver(block, next->plaintext, next->at + 4 + next->length, next->index);
        at = next->at + 4 + next->length;
        index = next->index + 1;
        continue;
      }
      // A damaged length in front of an intact blob: the blob is the bytes
      // up to the next block, and it still reads under its own index.
      if (skipped == 1 && stretch >= 4 + kChunkOverhead && stretch - 4 <= kMaxBlob && spend()) {
        BOOST_OUTCOME_TRY(auto blob, m_window.get(at + 4, static_cast<size_t>(stretch - 4)));
        if (auto plain = m_cipher.decrypt(m_scope, index, blob)) {
          deliver(block, plain.value(), next->at, index);
          deliver(block, next->plaintext, next->at + 4 + next->length, next->index);
          at = next->at + 4 + next->length;
          index = next->index + 1;
          continue;
        }
      }
      note_damage(why);
      // What the stretch held, as silence in its place: its bytes less the
      // framing of the blocks it held; blocks missing from the file count as
      // long as the blocks around them.
      // A stretch that held no block of the sequence (a copy of an earlier
      // block) takes no time.
      const uint64_t framing = uint64_t{skipped} * (4 + kChunkOverhead);
      uint64_t gone = 0;
      if (skipped > 0 && stretch > framing) {
        gone = stretch - framing;
      } else if (skipped > 0 && stretch == 0) {
        gone = uint64_t{skipped} * (m_typical_blob ? m_typical_blob - kChunkOverhead : next->plaintext.size());
      }
      m_scan.lost += gone;
      if (lost) lost(gone);
      deliver(block, next->plaintext, next->at + 4 + next->length, next->index);
      at = next->at + 4 + next->length;
      index = next->index + 1;
    }
    // Fewer than four bytes after the last block: a torn length field.
    if (at < m_size) m_scan.torn = true;
    return m_scan;
  }

 private:
  struct Found {
    uint64_t at = 0;      // where the block that reads begins
    uint32_t length = 0;  // its blob's length
    uint32_t index = 0;   // the index it read under
    std::vector<uint8_t> plaintext;
  };
  using Next = std::optional<Found>;

  void deliver(const std::function<void(std::span<const uint8_t>)>& block, std::span<const uint8_t> plain,
               uint64_t end, uint32_t index) {
    if (block) block(plain);
    ++m_scan.blocks;
    m_scan.plaintext += plain.size();
    m_scan.end = end;
    m_scan.next_index = index + 1;
    m_typical = 4 + kChunkOverhead + plain.size();
    m_typical_blob = static_cast<uint32_t>(kChunkOverhead + plain.size());
  }

  void note_damage(const std::string& why) {
    if (m_scan.damaged++ == 0) m_scan.damage = why;
  }

  // Takes one decryption attempt from the budget; false, and the search
  // counts as cut short, once it is spent.
  bool spend() {
    if (m_attempts >= kResyncAttempts + kAttemptsPerBlock * m_scan.blocks) {
      m_spent = true;
      m_complete = false;
      return false;
    }
    ++m_attempts;
    return true;
  }

  // A length as long as the blocks that read so far, give or take a
  // quarter (Opus blocks vary a little, raw ones not at all).
  bool near_typical(uint32_t length) const {
    return m_typical_blob > 0 && length >= m_typical_blob - m_typical_blob / 4 &&
           length <= m_typical_blob + m_typical_blob / 4;
  }

  // Whether a block could begin at p: a length a writer could have written,
  // inside the file, and either as long as the blocks before it or
  // followed by the end of the file or by another such length (a torn one
  // included). Random bytes rarely pass these tests.
  result<bool> plausible(uint64_t p, uint32_t length) {
    if (!writable_length(length) || length > m_size - p - 4) return false;
    if (near_typical(length)) return true;
    // Read on its own, so that the window stays where the scan is.
    const uint64_t after = p + 4 + length;
    if (m_size - after >= 4) {
      uint8_t next[4];
      const int64_t got = files::read_at(m_fd, next, after);
      if (got < 0) return fail(error_text(static_cast<int>(-got)));
      if (got < 4 || !writable_length(read_le32(next))) return false;
    }
    return true;
  }

  // The block at p under the first of the indexes it reads under.
  result<Next> try_at(uint64_t p, uint32_t length, std::span<const uint32_t> indexes) {
    BOOST_OUTCOME_TRY(auto blob, m_window.get(p + 4, length));
    for (const uint32_t index : indexes) {
      if (!spend()) return Next();
      if (auto plain = m_cipher.decrypt(m_scope, index, blob)) {
        return Next(Found{p, length, index, std::move(plain).value()});
      }
    }
    return Next();
  }

  // The next block that reads after the damage at `at` (block `index`,
  // whose length field reads `length`): the block itself under another
  // index or another length, or the first block after it.
  result<Next> recover(uint64_t at, uint32_t index, uint32_t length, bool framed) {
    if (framed) {
      // An intact block whose predecessor is missing from the file.
      const uint32_t later[] = {index + 1};
      BOOST_OUTCOME_TRY(auto found, try_at(at, length, later));
      if (found) return found;
      // The block behind it, as the next one or, when this one held no
      // block of the sequence (a copy of an earlier one), in its place.
      const uint64_t p = at + 4 + length;
      if (m_size - p >= 4 + kChunkOverhead) {
        BOOST_OUTCOME_TRY(auto head, m_window.get(p, 4));
        const uint32_t next_length = read_le32(head.data());
        if (writable_length(next_length) && next_length <= m_size - p - 4) {
          const uint32_t either[] = {index + 1, index};
          BOOST_OUTCOME_TRY(auto behind, try_at(p, next_length, either));
          if (behind) return behind;
        }
      }
    }
    // A damaged length in front of an intact blob as long as the blocks
    // before it.
    if (m_typical_blob > 0 && (!framed || length != m_typical_blob) && m_typical_blob <= m_size - at - 4) {
      const uint32_t own[] = {index};
      BOOST_OUTCOME_TRY(auto found, try_at(at, m_typical_blob, own));
      if (found) return found;
    }
    BOOST_OUTCOME_TRY(auto found, search(at, index));
    if (found) return found;
    // The last block's length may be what was damaged: its blob is then the
    // rest of the file, and still reads.
    const uint64_t rest = m_size - at - 4;
    if (rest >= kChunkOverhead && rest <= kMaxBlob && (!framed || length != rest) && rest != m_typical_blob) {
      const uint32_t own[] = {index};
      return try_at(at, static_cast<uint32_t>(rest), own);
    }
    return Next();
  }

  // Every offset after the damage up to the reach, where a plausible
  // length marks a candidate and the cipher's authentication decides.
  result<Next> search(uint64_t at, uint32_t index) {
    const uint64_t reach = std::min(m_size, at + kResyncReach);
    if (reach < m_size) m_complete = false;
    for (uint64_t p = at + 1; p + 4 + kChunkOverhead <= reach && !m_spent; ++p) {
      BOOST_OUTCOME_TRY(auto head, m_window.get(p, 4));
      const uint32_t length = read_le32(head.data());
      if (length == 0) {
        // A run of zeros holds no length: on to 3 bytes before its end.
        BOOST_OUTCOME_TRY(const uint64_t nonzero, m_window.next_nonzero(p + 4, reach));
        p = nonzero - 4;
        continue;
      }
      BOOST_OUTCOME_TRY(const bool candidate, plausible(p, length));
      if (!candidate) continue;
      // How many blocks the stretch held, judged by the last block that
      // read; the nearest counts are tried first, and last none at all (the
      // stretch held bytes that were no block of the sequence).
      const uint64_t typical = m_typical ? m_typical : 4 + uint64_t{length};
      const auto estimate = static_cast<uint32_t>(std::max<uint64_t>(1, (p - at + typical / 2) / typical));
      std::vector<uint32_t> skips;
      for (const int64_t delta : {0, -1, 1, -2, 2}) {
        const int64_t k = int64_t{estimate} + delta;
        if (k >= 1) skips.push_back(static_cast<uint32_t>(k));
      }
      for (const uint32_t k : {1u, 2u, 3u, 0u}) {
        if (std::find(skips.begin(), skips.end(), k) == skips.end()) skips.push_back(k);
      }
      for (auto& k : skips) k += index;
      BOOST_OUTCOME_TRY(auto found, try_at(p, length, skips));
      if (found) return found;
    }
    return Next();
  }

  // Whether the bytes from `at` to the end, of which nothing reads, are the
  // torn last block of an interrupted write. Only when the search reached
  // the end of the file, and only when they look like one block cut short:
  // a length the writer could have written that runs past the end, bytes
  // fewer than half again the blocks before them, and no whole-looking
  // block ending exactly at the end of the file behind it (a torn write
  // cuts one block; more than that is damage, and its bytes stay). Bytes
  // too few to have held any block are a torn tail too.
  result<bool> torn_tail(uint64_t at, uint32_t length, bool framed) {
    const uint64_t rest = m_size - at;
    if (!m_complete || framed) return false;
    if (rest < 4 + kChunkOverhead) return true;
    if (!writable_length(length)) return false;
    if (m_typical_blob > 0 && rest - 4 >= uint64_t{m_typical_blob} + m_typical_blob / 2) return false;
    for (uint64_t q = at + 1; q + 4 + kChunkOverhead <= m_size; ++q) {
      BOOST_OUTCOME_TRY(auto head, m_window.get(q, 4));
      if (read_le32(head.data()) == m_size - q - 4) return false;
    }
    return true;
  }

  Window m_window;
  int m_fd;
  uint64_t m_size;
  const std::string& m_scope;
  const local_audio::LocalAudio& m_cipher;
  BlockScan m_scan;
  uint64_t m_typical = 0;       // the last block that read, framing included
  uint32_t m_typical_blob = 0;  // its blob's length
  uint64_t m_attempts = 0;
  bool m_spent = false;     // the budget of attempts is used up
  bool m_complete = true;  // every search so far reached as far as it had to
};

}  // namespace

bool writable_length(uint32_t length) { return length >= kChunkOverhead && length <= kMaxBlob; }

result<BlockScan> scan_blocks(int fd, uint64_t size, const std::string& scope,
                              const std::function<void(std::span<const uint8_t>)>& block,
                              const std::function<void(uint64_t)>& lost) {
  auto store = ready_cipher();
  if (!store) return fail(kKeyUnavailable);
  return BlockWalk(fd, size, scope, *store).run(block, lost);
}

}  // namespace zelt::recordings
