// The frames of one remote track fan out to the streams opened on it. The
// streaming thread only offers a frame to each stream's bounded queue: a full
// queue drops the frame and counts it, so a slow reader never makes the
// library's thread wait or the memory grow. The latest frame that came
// before the first stream was opened waits for that stream, so that a track
// shows its first picture as soon as its reader starts, not a picture later.
#pragma once

#include "media/webrtc.hpp"
#include "runtime/channels.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zelt::media::gst {

template <class Frame>
class FrameHub {
 public:
  struct Queue {
    explicit Queue(size_t capacity) : channel(capacity) {}
    runtime::Channel<Frame> channel;
    std::atomic<uint64_t> dropped{0};
  };

  class Stream final : public FrameStream<Frame> {
   public:
    explicit Stream(std::shared_ptr<Queue> queue) : m_queue(std::move(queue)) {}
    ~Stream() override { m_queue->channel.close(); }
    boost::asio::awaitable<std::optional<Frame>> next() override { co_return co_await m_queue->channel.receive(); }
    void close() override { m_queue->channel.close(); }
    uint64_t dropped() const override { return m_queue->dropped.load(); }

   private:
    std::shared_ptr<Queue> m_queue;
  };

  // A new stream; one that is already closed when the hub has ended.
  std::unique_ptr<FrameStream<Frame>> open(size_t capacity) {
    auto queue = std::make_shared<Queue>(capacity);
    {
      std::lock_guard lock(m_mutex);
      if (!m_ended) {
        m_opened = true;
        if (m_first) queue->channel.try_send(std::move(*std::exchange(m_first, std::nullopt)));
        m_queues.push_back(queue);
        return std::make_unique<Stream>(std::move(queue));
      }
    }
    queue->channel.close();
    return std::make_unique<Stream>(std::move(queue));
  }

  // Whether any stream is open, or the first one is still to come (so a
  // frame is worth preparing).
  bool wanted() {
    std::lock_guard lock(m_mutex);
    prune();
    return !m_queues.empty() || (!m_opened && !m_ended);
  }

  void offer(const Frame& frame) {
    std::lock_guard lock(m_mutex);
    prune();
    if (!m_opened) {
      if (!m_ended) m_first = frame;
      return;
    }
    for (auto& weak : m_queues) {
      if (auto queue = weak.lock()) {
        if (!queue->channel.try_send(frame) && queue->channel.is_open()) ++queue->dropped;
      }
    }
  }

  // The track has ended: every stream answers nothing once drained.
  void end() {
    std::vector<std::weak_ptr<Queue>> queues;
    {
      std::lock_guard lock(m_mutex);
      m_ended = true;
      m_first.reset();
      queues.swap(m_queues);
    }
    for (auto& weak : queues) {
      if (auto queue = weak.lock()) queue->channel.close();
    }
  }

 private:
  void prune() {
    std::erase_if(m_queues, [](const std::weak_ptr<Queue>& weak) {
      auto queue = weak.lock();
      return !queue || !queue->channel.is_open();
    });
  }

  std::mutex m_mutex;
  std::vector<std::weak_ptr<Queue>> m_queues;  // guarded by m_mutex
  bool m_ended = false;                        // guarded by m_mutex
  bool m_opened = false;                       // a stream was opened once; guarded by m_mutex
  std::optional<Frame> m_first;                // the latest frame before that; guarded by m_mutex
};

}  // namespace zelt::media::gst
