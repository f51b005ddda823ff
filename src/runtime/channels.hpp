// Typed primitives that connect the runtime's tasks: a wake-up call,
// unbounded and bounded channels, one-shot reply slots, watch values (a stop
// signal is a Watch<bool>) and an asynchronous mutex. All are safe to use
// from any thread, and a wait on any of them can be cancelled (as the loser
// of an `||`) without taking anything from the others.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"

#include <cstdint>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zelt::runtime {

namespace asio = boost::asio;

// A wake-up call from any thread: notify() completes the oldest waiting
// async_wait, or, when none waits, lets the next one through at once (one
// wake-up is kept, not counted). A cancelled wait ends with
// operation_aborted and takes no wake-up with it.
class Wakeup {
 public:
  Wakeup() : m_shared(std::make_shared<Shared>()) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void notify() {
    std::unique_lock lock(m_shared->mutex);
    if (m_shared->waiters.empty()) {
      m_shared->pending = true;
      return;
    }
    Waiter waiter = std::move(m_shared->waiters.front());
    m_shared->waiters.pop_front();
    lock.unlock();
    complete(std::move(waiter), {});
  }

  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [shared = m_shared](auto handler) { start(shared, std::move(handler)); }, token);
  }

 private:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  // Moved only by construction, never copied or assigned: the erased
  // handler's converting constructor would otherwise wrap the handler in
  // itself. Waiters live in a list, so erasing one moves no other.
  struct Waiter {
    Waiter(uint64_t id, Handler handler, asio::any_io_executor executor)
        : id(id), handler(std::move(handler)), executor(std::move(executor)) {}
    Waiter(Waiter&&) noexcept = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    uint64_t id = 0;
    Handler handler;
    asio::any_io_executor executor;
  };
  struct Completion {
    Completion(Handler handler, boost::system::error_code error) : handler(std::move(handler)), error(error) {}
    Completion(Completion&&) noexcept = default;
    Completion(const Completion&) = delete;
    void operator()() { std::move(handler)(error); }

    Handler handler;
    boost::system::error_code error;
  };
  struct Shared {
    std::mutex mutex;
    bool pending = false;         // guarded by mutex
    uint64_t last_id = 0;         // guarded by mutex
    std::list<Waiter> waiters;    // guarded by mutex
  };

  // The handler runs on its own executor, never inside notify() or cancel.
  static void complete(Waiter waiter, boost::system::error_code error) {
    asio::post(waiter.executor, Completion(std::move(waiter.handler), error));
  }

  template <class H>
  static void start(const std::shared_ptr<Shared>& shared, H handler) {
    asio::any_io_executor executor = asio::get_associated_executor(handler, io().get_executor());
    // The erased handler takes the cancellation slot over: the cancel
    // handler goes into its slot, not the original one.
    Handler erased(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(erased);
    std::unique_lock lock(shared->mutex);
    if (shared->pending) {
      shared->pending = false;
      lock.unlock();
      complete(Waiter{0, std::move(erased), std::move(executor)}, {});
      return;
    }
    const uint64_t id = ++shared->last_id;
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Shared>(shared), id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto shared = weak.lock();
        if (!shared) return;
        std::unique_lock lock(shared->mutex);
        for (auto it = shared->waiters.begin(); it != shared->waiters.end(); ++it) {
          if (it->id != id) continue;
          Waiter waiter = std::move(*it);
          shared->waiters.erase(it);
          lock.unlock();
          complete(std::move(waiter), asio::error::operation_aborted);
          return;
        }
      });
    }
    shared->waiters.push_back(Waiter{id, std::move(erased), std::move(executor)});
  }

  std::shared_ptr<Shared> m_shared;
};

// A queue of T between tasks: values sent before close() are still received;
// after it, receive() answers nothing once the queue is empty.
template <class T>
class Channel {
 public:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  explicit Channel(size_t capacity = kUnbounded) : m_capacity(capacity) {}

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
      co_await m_wake.async_wait(asio::as_tuple(asio::use_awaitable));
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

  void wake() { m_wake.notify(); }

  const size_t m_capacity;
  mutable std::mutex m_mutex;
  std::deque<T> m_queue;  // guarded by m_mutex
  bool m_closed = false;  // guarded by m_mutex
  // A kept wake-up stands for "look again".
  Wakeup m_wake;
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
    for (;;) {
      if (auto guard = try_lock()) co_return std::move(*guard);
      co_await m_released.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(m_mutex);
    if (m_locked) return std::nullopt;
    m_locked = true;
    return Guard(this);
  }

 private:
  void unlock() {
    {
      std::lock_guard lock(m_mutex);
      m_locked = false;
    }
    m_released.notify();
  }

  std::mutex m_mutex;
  bool m_locked = false;  // guarded by m_mutex
  Wakeup m_released;
};

}  // namespace zelt::runtime
