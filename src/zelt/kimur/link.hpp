// The portal link: in embedded mode the client talks to the Кимур portal over
// the Unix-domain socket "zelt.sock" in the portal's data directory, one JSON
// object per line. The client sends requests with ids and awaits their
// answers; the portal sends commands ("open_meetings"). The link reconnects
// every second and ends the client when the portal stays away.
#pragma once

#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelt::kimur {

// What the link needs of the application.
struct LinkHost {
  // Whether a window labelled "zelt-call" is open.
  std::function<bool()> call_window_open;
  // Opens the meetings window (the portal's "open_meetings" command).
  std::function<void()> open_meetings;
  // Asks the application to exit with the code.
  std::function<void(int)> exit;
};

struct LinkOptions {
  // The pause between connection attempts.
  std::chrono::milliseconds retry = std::chrono::seconds(1);
};

// The running link task. The application never stops it; tests do.
class Link {
 public:
  virtual ~Link() = default;
  // Ends the task at its next step and closes its connection.
  virtual void stop() = 0;
};

// Starts the link task on the runtime and returns at once.
std::shared_ptr<Link> connect(LinkHost host, std::filesystem::path portal_dir, LinkOptions options = {});

// Sends a request of the kind with the payload object (its "id" and "type"
// set by the link) and awaits the portal's "ok" value or its "error" text.
// Fails with "нет связи с «Кимуром»" when no session runs, and with
// "«Кимур» не ответил" when the session ends or the time limit passes first.
boost::asio::awaitable<result<nlohmann::json>> request(std::string kind, nlohmann::json payload);

// The time a request waits for its answer: generous, since the portal makes
// calls of the minutes service on the client's behalf, but never endless.
void set_request_timeout(std::chrono::milliseconds timeout);
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::minutes(5);

// A line from the portal longer than this ends the session: a few MiB above
// the largest answer (a minutes-service body in Base64).
inline constexpr size_t kLineLimit = size_t{48} << 20;

// Why the peer of a connected socket cannot be trusted, or nothing: it must
// run as this user.
std::optional<std::string> untrusted_peer(int socket_fd);

// The link token from the token file: trimmed UTF-8 text of a regular file
// that belongs to this user and that neither the group nor others can write,
// in a folder of the same kind. The error is the text after "токен: ".
struct Token {
  std::string text;
};
result<Token> read_token(const std::filesystem::path& file);

}  // namespace zelt::kimur
