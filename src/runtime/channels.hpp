// Typed primitives that connect the runtime's tasks: unbounded and bounded
// channels, one-shot reply slots, watch values (a stop signal is a Watch<bool>)
// and an asynchronous mutex. All are safe to use from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"

#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zelt::runtime {

namespace asio = boost::asio;

// A queue of T between tasks: values sent before close() are still received;
// after it, receive() answers nothing once the queue is empty.
template <class T>
class Channel {
 public:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  explicit Channel(size_t capacity = kUnbounded) : m_capacity(capacity), m_wake(io().get_executor(), 1) {}

  // Never waits; false when the channel is closed or (bounded) full.
  bool try_send(T value) {
    {
      std::lock_guard lock(m_mutex);
      if (m_closed || m_queue.size() >= m_capacity) return false;
      m_queue.push_back(std::move(value));
    }
    wake();
    return true;
  }

  // Waits for the next value; nothing once the channel is closed and empty.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto value = take()) co_return value;
      {
        std::lock_guard lock(m_mutex);
        if (m_closed && m_queue.empty()) {
          break;
        }
      }
      co_await m_wake.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    wake();  // let any other receiver see the end too
    co_return std::nullopt;
  }

  // A value if one is waiting, without waiting.
  std::optional<T> try_receive() { return take(); }

  void close() {
    {
      std::lock_guard lock(m_mutex);
      m_closed = true;
    }
    wake();
  }

  bool is_open() const {
    std::lock_guard lock(m_mutex);
    return !m_closed;
  }

  size_t size() const {
    std::lock_guard lock(m_mutex);
    return m_queue.size();
  }

 private:
  std::optional<T> take() {
    std::optional<T> out;
    bool more = false;
    {
      std::lock_guard lock(m_mutex);
      if (m_queue.empty()) return std::nullopt;
      out = std::move(m_queue.front());
      m_queue.pop_front();
      more = !m_queue.empty();
    }
    if (more) wake();
    return out;
  }

  void wake() { m_wake.try_send(boost::system::error_code{}); }

  const size_t m_capacity;
  mutable std::mutex m_mutex;
  std::deque<T> m_queue;  // guarded by m_mutex
  bool m_closed = false;  // guarded by m_mutex
  // Capacity one: a pending wake-up stands for "look again".
  asio::experimental::concurrent_channel<void(boost::system::error_code)> m_wake;
};

// One value, sent once: the reply slot of a request.
template <class T>
class Oneshot {
 public:
  Oneshot() : m_channel(std::make_shared<Channel<T>>(1)) {}

  // False when a value was already sent or the receiver gave up.
  bool send(T value) {
    std::lock_guard lock(m_mutex);
    if (m_sent) return false;
    m_sent = true;
    const bool sent = m_channel->try_send(std::move(value));
    m_channel->close();
    return sent;
  }

  // Closes the slot without a value: the receiver gets nothing.
  void drop() {
    std::lock_guard lock(m_mutex);
    m_sent = true;
    m_channel->close();
  }

  asio::awaitable<std::optional<T>> receive() { co_return co_await m_channel->receive(); }

 private:
  std::shared_ptr<Channel<T>> m_channel;
  std::mutex m_mutex;
  bool m_sent = false;
};

// A value that tasks can read and wait on for changes.
template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : m_value(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(m_mutex);
    return m_value;
  }

  void set(T value) {
    std::shared_ptr<Channel<bool>> waiters;
    {
      std::lock_guard lock(m_mutex);
      m_value = std::move(value);
      ++m_version;
      waiters = std::exchange(m_changed, nullptr);
    }
    if (waiters) waiters->close();
  }

  uint64_t version() const {
    std::lock_guard lock(m_mutex);
    return m_version;
  }

  // Waits until the version differs from the one given; answers the value.
  asio::awaitable<T> changed(uint64_t seen) {
    for (;;) {
      std::shared_ptr<Channel<bool>> wait;
      {
        std::lock_guard lock(m_mutex);
        if (m_version != seen) co_return m_value;
        if (!m_changed) m_changed = std::make_shared<Channel<bool>>(1);
        wait = m_changed;
      }
      co_await wait->receive();
    }
  }

 private:
  mutable std::mutex m_mutex;
  T m_value;
  uint64_t m_version = 0;
  std::shared_ptr<Channel<bool>> m_changed;
};

// An asynchronous mutex: lock() waits without blocking a thread.
class AsyncMutex {
 public:
  AsyncMutex() : m_slot(io().get_executor(), 1) {}

  class Guard {
   public:
    explicit Guard(AsyncMutex* owner) : m_owner(owner) {}
    Guard(Guard&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_owner) m_owner->unlock();
    }

   private:
    AsyncMutex* m_owner;
  };

  asio::awaitable<Guard> lock() {
    co_await m_slot.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Guard(this);
  }

  std::optional<Guard> try_lock() {
    if (!m_slot.try_send(boost::system::error_code{})) return std::nullopt;
    return Guard(this);
  }

 private:
  void unlock() {
    m_slot.try_receive([](boost::system::error_code) {});
  }

  asio::experimental::concurrent_channel<void(boost::system::error_code)> m_slot;
};

}  // namespace zelt::runtime
