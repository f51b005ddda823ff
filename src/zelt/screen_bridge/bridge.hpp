// Screen sharing through a browser: a small HTTP server on 127.0.0.1 serves
// a page that captures a screen or window with the browser's own picker and
// sends it over a local WebRTC connection; the received frames go into the
// call's screen video source. At most one bridge runs in the process.
#pragma once

#include "base/result.hpp"
#include "media/webrtc.hpp"
#include "runtime/channels.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelt::screen_bridge {

using Size = std::pair<uint32_t, uint32_t>;

// The one-shot through which the bridge reports its first frame's size (or
// nothing when it ended without a frame); taken by whoever answers first.
struct StartedSlot {
  std::mutex mutex;
  std::shared_ptr<runtime::Oneshot<std::optional<Size>>> sender;
};

// The call's notification that the browser share has ended; callable once.
struct EndSlot {
  std::mutex mutex;
  std::function<void()> action;
};

// The one peer connection to the browser.
struct PeerSlot {
  std::mutex mutex;
  std::shared_ptr<media::PeerConnection> connection;
};

// One connection being served: the signal that closes it early, and whether
// its request carried the share key (guarded by the mutex of Connections).
struct Connection {
  runtime::Watch<bool> closed{false};
  bool keyed = false;
};

// The connections being served, oldest first.
struct Connections {
  std::mutex mutex;
  std::vector<std::shared_ptr<Connection>> open;
};

// What every task of one bridge shares.
struct Context {
  std::string key;
  std::shared_ptr<media::VideoSource> source;
  std::shared_ptr<StartedSlot> started;
  std::shared_ptr<PeerSlot> peer;
  std::shared_ptr<runtime::Watch<bool>> stop;
  uint64_t seen_stop = 0;
  std::shared_ptr<media::PeerConnectionFactory> factory;
  std::shared_ptr<EndSlot> end;
  uint16_t port = 0;
  std::shared_ptr<Connections> connections;
};

// Limits of one request.
inline constexpr size_t kReadChunk = 8192;
inline constexpr size_t kMaxHead = 65536;
inline constexpr size_t kMaxBody = 1048576;
// The whole request, head and body, must arrive within this time.
inline constexpr int kRequestSeconds = 10;
// Connections served at the same time. A new one beyond them takes the slot
// of the oldest connection that has not shown the key, so connections that
// trickle bytes cannot lock the page out; when every slot holds a keyed
// request the new one is closed at once.
inline constexpr size_t kMaxConnections = 8;
// The first frame is waited for this long.
inline constexpr int kFirstFrameSeconds = 180;

// Starts a bridge (stopping the one before), opens its page and waits for
// the first frame: its size, or nothing when the share did not start.
// on_stop runs once when a started share ends.
boost::asio::awaitable<std::optional<Size>> share(std::shared_ptr<media::PeerConnectionFactory> factory,
                                                  std::shared_ptr<media::VideoSource> source,
                                                  std::function<void()> on_stop);

// Ends the active bridge, if any; any thread, any number of times.
void stop();

// A bridge has ended: a share that never got a frame answers "not
// started" (and its end notification is dropped); a started one runs its
// end notification. Each happens at most once.
void finish(StartedSlot& started, EndSlot& end);

// Opens the page in the first browser found on the search path as a small
// application window, else hands the address to the desktop's default
// browser. Never fails its caller.
void open_page(const std::string& url);

// One request as read.
struct Request {
  std::string method;
  std::string path;  // with the query
  std::string host;  // the Host header, empty when absent
  std::string body;
};

// Reads one request within the limits and the time of kRequestSeconds;
// nothing when it cannot be read or the connection's closed signal is set.
boost::asio::awaitable<std::optional<Request>> read_request(boost::asio::ip::tcp::socket& socket,
                                                            runtime::Watch<bool>& closed);

// Answers one request on the connection, then closes it and gives up its slot.
boost::asio::awaitable<void> handle(boost::asio::ip::tcp::socket socket, Context context,
                                    std::shared_ptr<Connection> connection);

// The answer SDP to the browser's offer, with every gathered candidate.
struct AnswerSdp {
  std::string sdp;
};
boost::asio::awaitable<result<AnswerSdp>> answer(Context context, std::string offer);

// Feeds the browser's frames into the screen source until the track or the
// bridge ends.
boost::asio::awaitable<void> forward(std::shared_ptr<media::VideoTrack> track, Context context);

// Pure parts of the request handling.
// The value of Content-Length in the head (any letter case, an optional "+",
// decimal digits only; anything else, overflow or no such line: 0).
uint64_t content_length(std::string_view head);
// The value of the Host header, trimmed; empty when absent.
std::string host_of(std::string_view head);
// Whether the query of the path holds the part "k=" followed by the key,
// compared in constant time.
bool key_matches(std::string_view path, std::string_view key);
// A whole response: status line, headers and body.
std::string response(std::string_view status, std::string_view content_type, std::string_view body);

}  // namespace zelt::screen_bridge
