// Screen sharing through a browser: a small HTTP server on 127.0.0.1 serves
// a page that captures a screen or window with the browser's own picker and
// sends it over a local WebRTC connection; the received frames go into the
// call's screen video source. At most one bridge runs in the process.
#pragma once

#include "base/process.hpp"
#include "base/result.hpp"
#include "media/webrtc.hpp"
#include "runtime/channels.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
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

using Clock = std::chrono::steady_clock;

// One connection being served: the signal that closes it early, when it was
// taken in, and whether its request carried the share key (guarded by the
// mutex of Connections).
struct Connection {
  runtime::Watch<bool> closed{false};
  Clock::time_point admitted;
  bool keyed = false;
};

// The connections being served that had not sent their whole head when
// they were taken in, oldest first.
struct Connections {
  std::mutex mutex;
  std::vector<std::shared_ptr<Connection>> open;
};

// The browser that the client started for the page, while it runs; once
// the bridge is over, a browser that starts late is ended at once.
struct BrowserSlot {
  std::mutex mutex;
  std::optional<process::Child> child;
  bool over = false;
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
  std::shared_ptr<BrowserSlot> browser;
};

// Limits of one request.
inline constexpr size_t kReadChunk = 8192;
inline constexpr size_t kMaxHead = 65536;
inline constexpr size_t kMaxBody = 1048576;
// The whole request, head and body, must arrive within this time.
inline constexpr int kRequestSeconds = 10;
// Every connection is taken in as soon as it has sent something (the
// listener holds back those that have not, up to kRequestSeconds), so that
// none waits in the listener's queue behind others. One that has sent its
// whole head by then, as a browser sends its request at once, is served
// without a slot: the page's own requests get through whatever else
// connects. The others are slots' worth of waiting for the rest of their
// head: a new one beyond them takes the slot of the oldest connection that
// has not shown the key within its grace, so connections that trickle bytes
// cannot hold the slots for long, and one that finds no slot is closed.
inline constexpr size_t kMaxConnections = 32;
inline constexpr std::chrono::milliseconds kHeadGrace{2000};
// A browser started for the page is waited for this long: a browser that
// hands the window to one already running ends within it.
inline constexpr std::chrono::milliseconds kBrowserStart{1000};
// After the share, the page closes its window by itself (1.5 s after its
// last text); a browser the client started is ended when it has not by then.
inline constexpr std::chrono::milliseconds kBrowserGrace{5000};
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
// browser. Never fails its caller. The browser started, when it still runs
// (it is the share's window, and ends with the share).
std::optional<process::Child> open_page(const std::string& url);

// The slot for a new connection taken in now: a free one, else that of the
// oldest connection without the key whose grace is over (it is told to
// close); nothing when no slot can be taken.
std::shared_ptr<Connection> admit(Connections& connections, Clock::time_point now);
// Gives up the connection's slot (nothing for one served without a slot).
void release(Connections& connections, const std::shared_ptr<Connection>& connection);

// One request as read.
struct Request {
  std::string method;
  std::string path;  // with the query
  std::string host;  // the Host header, empty when absent
  std::string body;
  uint64_t length = 0;  // the body's announced length
  Clock::time_point deadline;  // by which the whole request must have come
};

// Reads the head of one request, after the bytes already read from the
// connection, within the limits and the time of kRequestSeconds (the body
// holds what came after the head); nothing when it cannot be read or the
// connection's closed signal is set.
boost::asio::awaitable<std::optional<Request>> read_head(boost::asio::ip::tcp::socket& socket,
                                                         runtime::Watch<bool>& closed, std::string buffer);
// Reads the rest of the body within the same time; false when it cannot be
// read (a body shorter than announced at the end of the stream is kept).
boost::asio::awaitable<bool> read_body(boost::asio::ip::tcp::socket& socket, runtime::Watch<bool>& closed,
                                       Request& request);

// Answers one request on the connection (whose first bytes were read when
// it was taken in), then closes it and gives up its slot.
boost::asio::awaitable<void> handle(boost::asio::ip::tcp::socket socket, Context context,
                                    std::shared_ptr<Connection> connection, std::string received);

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
