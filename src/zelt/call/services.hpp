// What a call needs from outside the call engine: the service's preconnect
// request, the session-id store, the signalling connector, the media engine,
// the video registry and the clock of the reconnection back-off. The program
// wires the real ones; tests put doubles in their place.
#pragma once

#include "base/result.hpp"
#include "zelt/call/media_engine.hpp"
#include "zelt/api/api.hpp"
#include "zelt/call/snapshot.hpp"
#include "zelt/next/connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zelt::call {

// A failed preconnect: the error text and the HTTP status when the service
// answered (0 when no answer came).
struct ServiceError {
  std::string text;
  int status = 0;
};

class ServiceClient {
 public:
  virtual ~ServiceClient() = default;

  // POST "{origin}/room/{room}/preconnect" with the body of the attempt; the
  // answer's JSON or the failure.
  virtual boost::asio::awaitable<outcome::basic_result<nlohmann::json, ServiceError, outcome::policy::terminate>>
  preconnect(std::string room_id, nlohmann::json body) = 0;

  // The bearer token sent with the join, when signed in with one.
  virtual std::optional<std::string> token() const = 0;
};

// The store of the service session id of each room's last join.
class SessionIds {
 public:
  virtual ~SessionIds() = default;
  virtual std::map<std::string, std::string> read() = 0;
  virtual void save(const std::string& room_id, const std::string& session_id) = 0;
};

// Opens the signalling WebSocket of an attempt: the connection and its event
// channel, or "WebSocket {url}: {cause}" (or the TLS configuration's error).
using SignallingConnector = std::function<boost::asio::awaitable<result<next::NextConnection::Opened>>(
    std::string url, std::string room_id)>;

// Waits the given back-off before the next attempt.
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;

struct Services {
  std::shared_ptr<ServiceClient> service;
  std::shared_ptr<SessionIds> sessions;
  SignallingConnector connect;
  MediaEngineFactory media;
  VideoLookup video;
  Sleeper sleep;
  // The length of one second of the attempt's time limits (keep-alive,
  // silence, request time-out); tests shorten it.
  std::chrono::nanoseconds second = std::chrono::seconds(1);
};

// The media engine of the program's calls: installed once at start-up by the
// media plane; a call made without one runs without media.
void install_media_engine(MediaEngineFactory factory);
MediaEngineFactory installed_media_engine();

// The services of a call in the program: the service handle's preconnect, the
// session-id store, the signalling WebSocket over the shared TLS
// configuration, the installed media engine, the video stage's registry and
// the real back-off clock.
Services program_services(api::ZeltApi api);

}  // namespace zelt::call
