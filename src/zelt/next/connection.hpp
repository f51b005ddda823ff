// The signalling client of one connection attempt: one socket, envelopes with
// request ids "kimur-N", replies matched to waiting requests, and every other
// server message delivered in order on the attempt's event channel.
#pragma once

#include "base/result.hpp"
#include "runtime/channels.hpp"
#include "zelt/next/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zelt::next {

using Events = runtime::Channel<nlohmann::json>;

class NextConnection {
 public:
  // How long a request waits for its reply, in seconds.
  static constexpr int kRequestTimeoutSeconds = 15;

  // Builds the connection over an open socket and starts its reader task.
  // The event channel closes when the reader stops; the reader stops once the
  // returned channel is dropped.
  struct Opened {
    std::shared_ptr<NextConnection> connection;
    std::shared_ptr<Events> events;
  };
  // `second` is the length of one second of the protocol's time limits;
  // tests shorten it.
  static Opened open(std::shared_ptr<Transport> transport, std::string room_id,
                     std::chrono::nanoseconds second = std::chrono::seconds(1));

  ~NextConnection();
  NextConnection(const NextConnection&) = delete;
  NextConnection& operator=(const NextConnection&) = delete;

  // Writes one envelope with the given id.
  boost::asio::awaitable<result<void>> send(std::string event, std::optional<nlohmann::json> payload,
                                            std::string request_id);

  // Sends with a fresh id and waits for the reply payload; errors read
  // "{event}: {masked error payload}", "{event}: соединение закрыто" or
  // "{event}: нет ответа за 15 с".
  boost::asio::awaitable<result<nlohmann::json>> request(std::string event,
                                                         std::optional<nlohmann::json> payload);

  // The same, keeping the server's error payload (null unless the server
  // answered "error"), on which callers decide whether an error is final.
  struct Answer {
    result<nlohmann::json> value;
    nlohmann::json error_payload;
  };
  boost::asio::awaitable<Answer> request_answer(std::string event, std::optional<nlohmann::json> payload);

  // Sends a "media-in" envelope with a fresh id; no reply is awaited.
  boost::asio::awaitable<result<void>> media(nlohmann::json payload);

  // Replaces the group id that every later envelope carries.
  void set_group_id(std::optional<std::string> group_id);

  // A fresh request id: "kimur-" and the connection's counter.
  std::string next_id();

  const std::string& room_id() const { return m_room_id; }

  struct Shared;  // the part the reader task shares

 private:
  NextConnection(std::shared_ptr<Transport> transport, std::string room_id,
                 std::chrono::nanoseconds second);

  std::shared_ptr<Transport> m_transport;
  std::shared_ptr<Shared> m_shared;
  std::string m_room_id;
  std::chrono::nanoseconds m_second;
  std::atomic<uint64_t> m_counter{1};
  mutable std::mutex m_group_mutex;
  std::optional<std::string> m_group_id;  // guarded by m_group_mutex
  runtime::AsyncMutex m_writer;
};

}  // namespace zelt::next
