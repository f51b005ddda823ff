// Freed buffers kept for whoever next needs one of the same size. Many users
// (every received stream's decoder, every video tile) share one store, so a
// steady flow of buffers reuses a few of them and the memory kept does not
// grow with the number of users: one spare each would cost a whole buffer
// per participant.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace zelt {

// Buffer: an owner that is empty when default-made (a std::unique_ptr).
// SizeOf: answers the size of a non-empty buffer.
template <class Buffer, class SizeOf>
class Spares {
 public:
  Spares(size_t kept, SizeOf size_of) : m_kept(kept), m_size_of(std::move(size_of)) {}
  Spares(const Spares&) = delete;
  Spares& operator=(const Spares&) = delete;

  // A kept buffer of that size, or an empty one.
  Buffer take(size_t size) {
    std::lock_guard lock(m_mutex);
    const auto found = std::find_if(m_buffers.begin(), m_buffers.end(),
                                    [&](const Buffer& buffer) { return m_size_of(buffer) == size; });
    if (found == m_buffers.end()) return Buffer{};
    Buffer out = std::move(*found);
    m_buffers.erase(found);
    return out;
  }

  // Keeps the buffer; when the store is full, the one kept longest is freed
  // instead, outside the lock.
  void keep(Buffer buffer) {
    if (!buffer) return;
    Buffer oldest;
    {
      std::lock_guard lock(m_mutex);
      if (m_kept == 0) return;
      if (m_buffers.size() == m_kept) {
        oldest = std::move(m_buffers.front());
        m_buffers.erase(m_buffers.begin());
      }
      m_buffers.push_back(std::move(buffer));
    }
  }

  size_t count() {
    std::lock_guard lock(m_mutex);
    return m_buffers.size();
  }

 private:
  const size_t m_kept;
  const SizeOf m_size_of;
  std::mutex m_mutex;
  std::vector<Buffer> m_buffers;  // oldest first; guarded by m_mutex
};

}  // namespace zelt
