/*
 * Carries requests, replies and events over one transport. A request registers a slot under a
 * fresh id, sends its envelope and waits; the reader task classifies each incoming frame, hands a
 * matching reply to its slot and passes other JSON messages to the event channel. Both sides meet
 * in Shared, whose mutex guards the waiting slots and the stopped flag, while the group id and the
 * writer have locks of their own. When the reader stops, it drops the waiting slots and closes the
 * channel, and later requests find the flag set.
 */
#include "zelt/next/connection.hpp"

#include "base/text.hpp"
#include "error_log/error_log.hpp"
#include "runtime/runtime.hpp"
#include "zelt/api/json.hpp"
#include "zelt/next/envelope.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

namespace zelt::next {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// What the reader hands to a waiting request; with error set, payload is the server's error body.
struct ReplyValue {
  bool error = false;
  json payload;
};

using Slot = runtime::Oneshot<ReplyValue>;

}  // namespace

struct NextConnection::Shared {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Slot>> pending;  // guarded by mutex
  bool stopped = false;                                  // guarded by mutex
  // Weak, so the reader does not keep the channel alive: once its last owner lets go, the next
  // event finds it gone and the reader stops. Set before the reader starts and not changed after,
  // hence no lock.
  std::weak_ptr<Events> events;
};

namespace {

// Fails every waiting request and ends the event stream.
void stop_reader(NextConnection::Shared& shared) {
  std::map<std::string, std::shared_ptr<Slot>> waiting;
  {
    std::lock_guard lock(shared.mutex);
    // The flag and the swap share one critical section: a request registers either before it and
    // is dropped below, or after it and sees the flag. Otherwise a slot could be left waiting with
    // no reader.
    shared.stopped = true;
    waiting.swap(shared.pending);
  }
  for (auto& [id, slot] : waiting) slot->drop();
  if (auto events = shared.events.lock()) events->close();
}

// Owns the transport and Shared but not the connection, so the connection can be destroyed while a
// read waits; its destructor then closes the transport, which ends that read.
asio::awaitable<void> read_loop(std::shared_ptr<Transport> transport,
                                std::shared_ptr<NextConnection::Shared> shared) {
  for (;;) {
    Frame frame = co_await transport->read();
    std::string text;
    switch (frame.kind) {
      case Frame::Kind::Text:
        text = std::move(frame.data);
        break;
      case Frame::Kind::Binary:
        text = text::lossy_utf8(frame.data);
        break;
      case Frame::Kind::Close:
        std::fprintf(stderr, "[zelt] сигналинг закрыт: %s\n", error_log::printable(frame.data).c_str());
        stop_reader(*shared);
        co_return;
      case Frame::Kind::Error:
        std::fprintf(stderr, "[zelt] сигналинг: %s\n", error_log::printable(frame.data).c_str());
        stop_reader(*shared);
        co_return;
      case Frame::Kind::End:
        stop_reader(*shared);
        co_return;
    }

    Incoming incoming = classify(text);
    json event;
    if (auto* bad = std::get_if<NotJson>(&incoming)) {
      std::fprintf(stderr, "[zelt] сигналинг: не JSON: %s\n", error_log::printable(bad->preview).c_str());
      continue;
    } else if (auto* reply = std::get_if<Reply>(&incoming)) {
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard lock(shared->mutex);
        // Taking the slot out of the map makes the first reply the only one delivered to it; a
        // second reply with the same id goes on as an event.
        if (auto it = shared->pending.find(reply->request_id); it != shared->pending.end()) {
          slot = std::move(it->second);
          shared->pending.erase(it);
        }
      }
      if (slot) {
        slot->send(ReplyValue{reply->error, std::move(reply->payload)});
        continue;
      }
      // A reply nobody waits for (late, or never asked) is an event.
      event = std::move(reply->envelope);
    } else {
      event = std::move(std::get<Event>(incoming).envelope);
    }

    // A channel that is gone or refuses the event ends the reader, and requests still waiting fail
    // with it.
    auto events = shared->events.lock();
    if (!events || !events->try_send(std::move(event))) {
      stop_reader(*shared);
      co_return;
    }
  }
}

}  // namespace

NextConnection::NextConnection(std::shared_ptr<Transport> transport, std::string room_id,
                               std::chrono::nanoseconds second)
    : m_transport(std::move(transport)),
      m_shared(std::make_shared<Shared>()),
      m_room_id(std::move(room_id)),
      m_second(second) {}

NextConnection::~NextConnection() {
  // The attempt is over: tear the socket down so the reader ends now rather
  // than at the server's next frame.
  m_transport->close();
}

NextConnection::Opened NextConnection::open(std::shared_ptr<Transport> transport, std::string room_id,
                                            std::chrono::nanoseconds second) {
  auto events = std::make_shared<Events>();
  std::shared_ptr<NextConnection> connection(new NextConnection(transport, std::move(room_id), second));
  // Must come before the spawn, because the reader uses this pointer without a lock.
  connection->m_shared->events = events;
  runtime::spawn(read_loop(std::move(transport), connection->m_shared));
  return {std::move(connection), std::move(events)};
}

// Gives "kimur-1", then "kimur-2"; media messages draw from the same counter, so request ids may
// have gaps.
std::string NextConnection::next_id() { return "kimur-" + std::to_string(m_counter.fetch_add(1)); }

void NextConnection::set_group_id(std::optional<std::string> group_id) {
  std::lock_guard lock(m_group_mutex);
  m_group_id = std::move(group_id);
}

asio::awaitable<result<void>> NextConnection::send(std::string event, std::optional<json> payload,
                                                   std::string request_id) {
  // Copied under the lock, which is released before the first co_await. An envelope waiting for
  // the writer keeps the group it was encoded with, even if set_group_id runs meanwhile.
  std::optional<std::string> group;
  {
    std::lock_guard lock(m_group_mutex);
    group = m_group_id;
  }
  std::string text = encode_envelope(event, m_room_id, payload, request_id, group);
  // Held until the write has ended, since the transport allows one write at a time.
  auto guard = co_await m_writer.lock();
  co_return co_await m_transport->write_text(std::move(text));
}

asio::awaitable<result<json>> NextConnection::request(std::string event, std::optional<json> payload) {
  Answer answer = co_await request_answer(std::move(event), std::move(payload));
  co_return std::move(answer.value);
}

// g++ 12 warns, once the moves of an Answer are inlined into this coroutine,
// that the JSON value of a result holding an error "may be used
// uninitialized": the result moves its value only when it holds one, which
// the compiler cannot see through the coroutine frame. The warning is off for
// this one function.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
asio::awaitable<NextConnection::Answer> NextConnection::request_answer(std::string event,
                                                                       std::optional<json> payload) {
  using namespace asio::experimental::awaitable_operators;
  const std::string id = next_id();
  auto slot = std::make_shared<Slot>();
  {
    // The slot is registered before the send, as the reply may arrive before send returns and
    // would then pass as an event. With the reader stopped nobody would fill the slot, so it is
    // dropped at once and the wait below does not run to the timeout.
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->stopped) {
      slot->drop();
    } else {
      m_shared->pending[id] = slot;
    }
  }
  auto sent = co_await send(event, std::move(payload), id);
  if (!sent) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->pending.erase(id);
    co_return Answer{fail(sent.error()), nullptr};
  }

  // The clock starts after the write, so time spent queueing for the writer does not count. With
  // m_second at 1 ms the wait lasts 15 ms, though the error text still speaks of seconds.
  asio::steady_timer timer(co_await asio::this_coro::executor, kRequestTimeoutSeconds * m_second);
  // The first to finish cancels the other: index 0 is the slot, index 1 the timer. as_tuple makes
  // a cancelled timer return its error code instead of throwing.
  auto outcome = co_await (slot->receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    {
      // Removes the abandoned slot, so that a late reply reaches the event channel instead of
      // vanishing into it.
      std::lock_guard lock(m_shared->mutex);
      m_shared->pending.erase(id);
    }
    co_return Answer{fail(event + ": нет ответа за " + std::to_string(kRequestTimeoutSeconds) + " с"),
                     nullptr};
  }
  auto& reply = std::get<0>(outcome);
  if (!reply) co_return Answer{fail(event + ": соединение закрыто"), nullptr};
  if (reply->error) {
    // The masked text is built before the payload is moved out; the caller gets the unmasked
    // payload separately, in error_payload.
    std::string text = event + ": " + api::redacted(reply->payload);
    co_return Answer{fail(std::move(text)), std::move(reply->payload)};
  }
  co_return Answer{outcome::success(std::move(reply->payload)), nullptr};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

asio::awaitable<result<void>> NextConnection::media(json payload) {
  // No slot is registered for this id, so a reply to it would arrive as an event.
  co_return co_await send("media-in", std::move(payload), next_id());
}

}  // namespace zelt::next
