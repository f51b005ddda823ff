#include "zelt/screen_bridge/bridge.hpp"

#include "base/process.hpp"
#include "base/text.hpp"
#include "runtime/runtime.hpp"
#include "zelt/recordings/track_file.hpp"
#include "zelt/screen_bridge/page.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace zelt::screen_bridge {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

void print_line(const std::string& text) {
  const std::string line = "[zelt] показ через браузер: " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

// ACTIVE: the stop signal of the running bridge.
std::mutex& active_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<runtime::Watch<bool>>& active() {
  static std::shared_ptr<runtime::Watch<bool>> slot;
  return slot;
}

// Stops the bridge of this context: through ACTIVE when it is still the
// active one, otherwise only its own signal (a late task of an old bridge
// never stops a newer one).
void stop_own(const Context& context) {
  {
    std::lock_guard lock(active_mutex());
    if (active() == context.stop) active().reset();
  }
  context.stop->set(true);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The value of the first header with the name (any letter case).
std::optional<std::string_view> header(std::string_view head, std::string_view name) {
  size_t start = head.find('\n');
  while (start != std::string_view::npos && start + 1 < head.size()) {
    const size_t end = head.find('\n', start + 1);
    std::string_view line = head.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && lower(trim_ascii(line.substr(0, colon))) == name) {
      return trim_ascii(line.substr(colon + 1));
    }
    start = end;
  }
  return std::nullopt;
}

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads up to a chunk before the deadline: the bytes read, 0 at the end of
// the stream, nothing on a time-out, an error or the closed signal.
asio::awaitable<std::optional<size_t>> read_some(tcp::socket& socket, char* buffer, size_t size,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 runtime::Watch<bool>& closed, uint64_t seen) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto result = co_await (socket.async_read_some(asio::buffer(buffer, size), asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)) || closed.changed(seen));
  if (result.index() != 0) co_return std::nullopt;
  auto [error, count] = std::get<0>(result);
  if (error == asio::error::eof) co_return size_t{0};
  if (error) co_return std::nullopt;
  co_return count;
}

asio::awaitable<void> reply(tcp::socket& socket, std::string_view status, std::string_view type, std::string_view body) {
  const std::string text = response(status, type, body);
  co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// The bridge is over: its browser, when the client started one that still
// runs, is given the time to close its window itself and is then ended.
void end_browser(BrowserSlot& slot) {
  std::optional<process::Child> browser;
  {
    std::lock_guard lock(slot.mutex);
    slot.over = true;
    browser = std::exchange(slot.child, std::nullopt);
  }
  if (!browser) return;
  asio::post(runtime::blocking(), [browser = std::make_shared<process::Child>(std::move(*browser))] {
    browser->end(kBrowserGrace);
  });
}

// What a connection has sent by the time it is taken in, read without
// waiting: up to the end of its head, or a little past the head's limit.
std::string sent_so_far(tcp::socket& socket) {
  std::string buffer;
  boost::system::error_code error;
  socket.non_blocking(true, error);
  if (error) return buffer;
  std::vector<char> chunk(kReadChunk);
  while (buffer.size() <= kMaxHead && buffer.find("\r\n\r\n") == std::string::npos) {
    const size_t count = socket.read_some(asio::buffer(chunk), error);
    if (error || count == 0) break;
    buffer.append(chunk.data(), count);
  }
  socket.non_blocking(false, error);
  return buffer;
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, Context context) {
  for (;;) {
    auto next = co_await (context.stop->changed(context.seen_stop) ||
                          acceptor.async_accept(asio::as_tuple(asio::use_awaitable)));
    if (next.index() == 0) break;
    auto [error, socket] = std::move(std::get<1>(next));
    if (error) break;
    std::string received;
    std::shared_ptr<Connection> connection;
    if (process::close_on_exec(socket.native_handle())) {
      received = sent_so_far(socket);
      // A whole head is answered at once, without a slot; the rest wait for
      // theirs in a slot, or are closed when there is none.
      connection = received.find("\r\n\r\n") != std::string::npos ? std::make_shared<Connection>()
                                                                     : admit(*context.connections, Clock::now());
    }
    if (!connection) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    runtime::spawn(handle(std::move(socket), context, std::move(connection), std::move(received)));
  }
  std::shared_ptr<media::PeerConnection> connection;
  {
    std::lock_guard lock(context.peer->mutex);
    connection = std::move(context.peer->connection);
  }
  if (connection) connection->close();
  finish(*context.started, *context.end);
  end_browser(*context.browser);
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

// The executable of a browser found on the search path.
std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Starts the browser: launched when it is still running after a second or
// has ended with status 0 (a browser that hands the window to a running
// one); the child when it still runs.
std::optional<std::optional<process::Child>> launch(const std::string& program, const std::vector<std::string>& args) {
  auto started = process::Child::start(program, args);
  if (!started) return std::nullopt;
  auto child = std::move(started).value();
  const auto status = child.wait_for(kBrowserStart);
  if (!status) return std::optional<process::Child>(std::move(child));
  if (*status != 0) return std::nullopt;
  return std::optional<process::Child>();
}


}  // namespace

// ------------------------------------------------------------ pure parts

std::shared_ptr<Connection> admit(Connections& connections, Clock::time_point now) {
  std::lock_guard lock(connections.mutex);
  auto& open = connections.open;
  if (open.size() >= kMaxConnections) {
    const auto oldest = std::find_if(open.begin(), open.end(), [](const auto& c) { return !c->keyed; });
    if (oldest == open.end() || now - (*oldest)->admitted < kHeadGrace) return nullptr;
    (*oldest)->closed.set(true);
    open.erase(oldest);
  }
  auto connection = std::make_shared<Connection>();
  connection->admitted = now;
  return open.emplace_back(std::move(connection));
}

void release(Connections& connections, const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(connections.mutex);
  std::erase(connections.open, connection);
}

uint64_t content_length(std::string_view head) {
  auto value = header(head, "content-length");
  if (!value) return 0;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  uint64_t out = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    if (out > (UINT64_MAX - 9) / 10) return 0;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return out;
}

std::string host_of(std::string_view head) {
  auto value = header(head, "host");
  return value ? std::string(*value) : std::string();
}

bool key_matches(std::string_view path, std::string_view key) {
  const size_t question = path.find('?');
  if (question == std::string_view::npos || key.empty()) return false;
  std::string_view query = path.substr(question + 1);
  const std::string wanted = "k=" + std::string(key);
  bool found = false;
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    // Every part is compared, each in constant time, so the answer's timing
    // tells nothing about the key.
    if (part.size() == wanted.size() && CRYPTO_memcmp(part.data(), wanted.data(), wanted.size()) == 0) found = true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return found;
}

std::string response(std::string_view status, std::string_view content_type, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += content_type;
  out += "\r\nContent-Length: " + std::to_string(body.size());
  out += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// ------------------------------------------------------------ lifecycle

void stop() {
  std::shared_ptr<runtime::Watch<bool>> running;
  {
    std::lock_guard lock(active_mutex());
    running = std::exchange(active(), nullptr);
    if (running) running->set(true);
  }
}

void finish(StartedSlot& started, EndSlot& end) {
  std::shared_ptr<runtime::Oneshot<std::optional<Size>>> sender;
  {
    std::lock_guard lock(started.mutex);
    sender = std::move(started.sender);
  }
  std::function<void()> action;
  {
    std::lock_guard lock(end.mutex);
    action = std::move(end.action);
    end.action = nullptr;
  }
  if (sender) {
    // No frame came: the share did not start, and there is nothing to end.
    sender->send(std::nullopt);
    return;
  }
  if (action) action();
}

std::optional<process::Child> open_page(const std::string& url) {
  struct Browser {
    const char* name;
    std::vector<std::string> programs;
  };
  const Browser browsers[] = {
      {"QuonBrowser", {"quonbrowser", "quon-browser"}},
      {"Google Chrome", {"google-chrome", "google-chrome-stable"}},
      {"Yandex", {"yandex-browser", "yandex-browser-stable"}},
      {"Microsoft Edge", {"microsoft-edge", "microsoft-edge-stable"}},
      {"Chromium", {"chromium", "chromium-browser"}},
      {"Brave Browser", {"brave-browser", "brave"}},
  };
  for (const auto& browser : browsers) {
    for (const auto& program : browser.programs) {
      auto found = find_on_path(program);
      if (!found) continue;
      if (auto launched = launch(*found, {"--app=" + url, "--window-size=440,420"})) {
        print_line(std::string("окно ") + browser.name);
        return std::move(*launched);
      }
      break;  // this browser failed: the next one is tried
    }
  }
  // No browser of the list: the desktop's default browser, in a tab.
  if (auto opener = find_on_path("xdg-open")) (void)process::start_detached(*opener, {url});
  return std::nullopt;
}

asio::awaitable<std::optional<Size>> share(std::shared_ptr<media::PeerConnectionFactory> factory,
                                           std::shared_ptr<media::VideoSource> source, std::function<void()> on_stop) {
  stop();
  tcp::acceptor acceptor(runtime::io());
  boost::system::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), error);
  // The browser launched below must not inherit the listener: a copy left
  // open there keeps the port taking connections after the share has ended.
  if (!error && !process::close_on_exec(acceptor.native_handle())) {
    error = boost::system::error_code(errno, boost::system::system_category());
  }
  // A connection is handed over only once it has sent something, so the
  // first bytes of a request are there when it is taken in, and
  // connections that send nothing wait in the system, not in a slot.
  const int defer_seconds = kRequestSeconds;
  if (!error && ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds,
                             sizeof defer_seconds) != 0) {
    error = boost::system::error_code(errno, boost::system::system_category());
  }
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    print_line(error.message());
    co_return std::nullopt;
  }
  const auto local = acceptor.local_endpoint(error);
  if (error) co_return std::nullopt;

  Context context;
  context.key = recordings::uuid_v4();
  std::erase(context.key, '-');
  context.stop = std::make_shared<runtime::Watch<bool>>(false);
  context.seen_stop = context.stop->version();
  {
    std::lock_guard lock(active_mutex());
    if (auto old = std::exchange(active(), context.stop)) old->set(true);
  }
  context.port = local.port();
  const std::string url = "http://127.0.0.1:" + std::to_string(context.port) + "/?k=" + context.key;
  print_line("страница на 127.0.0.1:" + std::to_string(context.port));
  // Launching waits a moment for each browser; the call task does not.
  context.browser = std::make_shared<BrowserSlot>();
  std::thread([url, slot = context.browser] {
    auto browser = open_page(url);
    if (!browser) return;
    {
      std::lock_guard lock(slot->mutex);
      if (!slot->over) {
        slot->child = std::move(browser);
        return;
      }
    }
    browser->end(kBrowserGrace);  // the bridge ended while the browser started
  }).detach();

  auto first_frame = std::make_shared<runtime::Oneshot<std::optional<Size>>>();
  context.started = std::make_shared<StartedSlot>();
  context.started->sender = first_frame;
  context.end = std::make_shared<EndSlot>();
  context.end->action = std::move(on_stop);
  context.peer = std::make_shared<PeerSlot>();
  context.source = std::move(source);
  context.factory = std::move(factory);
  context.connections = std::make_shared<Connections>();
  runtime::spawn(accept_loop(std::move(acceptor), context));

  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(kFirstFrameSeconds));
  auto first = co_await (first_frame->receive() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 0) {
    auto& size = std::get<0>(first);
    if (size && *size) co_return **size;
  }
  stop_own(context);
  co_return std::nullopt;
}

// ------------------------------------------------------------ requests

asio::awaitable<std::optional<Request>> read_head(tcp::socket& socket, runtime::Watch<bool>& closed,
                                                  std::string buffer) {
  // One deadline for the whole request: a reader that sends a byte now and
  // then must not hold its connection for longer than an honest one.
  const auto deadline = Clock::now() + std::chrono::seconds(kRequestSeconds);
  const uint64_t seen = closed.version();
  if (closed.get()) co_return std::nullopt;
  std::vector<char> chunk(kReadChunk);
  size_t head_end = buffer.find("\r\n\r\n");
  if (head_end == std::string::npos && buffer.size() > kMaxHead) co_return std::nullopt;
  while (head_end == std::string::npos) {
    auto count = co_await read_some(socket, chunk.data(), chunk.size(), deadline, closed, seen);
    if (!count || *count == 0) co_return std::nullopt;
    buffer.append(chunk.data(), *count);
    if (buffer.size() > 3) head_end = buffer.find("\r\n\r\n");
    if (head_end == std::string::npos && buffer.size() > kMaxHead) co_return std::nullopt;
  }
  const std::string head = text::lossy_utf8(std::string_view(buffer).substr(0, head_end));
  Request request;
  {
    const std::string_view first = std::string_view(head).substr(0, head.find("\r\n"));
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < first.size()) {
      while (at < first.size() && std::isspace(static_cast<unsigned char>(first[at]))) ++at;
      const size_t start = at;
      while (at < first.size() && !std::isspace(static_cast<unsigned char>(first[at]))) ++at;
      if (at > start) words.push_back(first.substr(start, at - start));
    }
    if (words.size() < 2) co_return std::nullopt;
    request.method = words[0];
    request.path = words[1];
  }
  request.host = host_of(head);
  request.length = content_length(head);
  request.deadline = deadline;
  request.body = buffer.substr(head_end + 4);
  co_return request;
}

asio::awaitable<bool> read_body(tcp::socket& socket, runtime::Watch<bool>& closed, Request& request) {
  if (request.length > kMaxBody) co_return false;
  const uint64_t seen = closed.version();
  if (closed.get()) co_return false;
  std::vector<char> chunk(kReadChunk);
  while (request.body.size() < request.length) {
    auto count = co_await read_some(socket, chunk.data(), chunk.size(), request.deadline, closed, seen);
    if (!count) co_return false;
    if (*count == 0) break;  // the end of the stream keeps the shorter body
    request.body.append(chunk.data(), *count);
  }
  if (request.body.size() > request.length) request.body.resize(request.length);
  co_return true;
}

asio::awaitable<void> handle(tcp::socket socket, Context context, std::shared_ptr<Connection> connection,
                             std::string received) {
  struct Leave {
    Connections& connections;
    const std::shared_ptr<Connection>& connection;
    ~Leave() { release(connections, connection); }
  } leave{*context.connections, connection};

  boost::system::error_code ignored;
  auto request = co_await read_head(socket, connection->closed, std::move(received));
  if (!request) {
    socket.close(ignored);
    co_return;
  }
  // Only pages of this origin may talk to the bridge: another host name in
  // the request (a rebound DNS name) is refused like a missing key, before
  // any body is read.
  const std::string origin = "127.0.0.1:" + std::to_string(context.port);
  if (request->host != origin || !key_matches(request->path, context.key)) {
    co_await reply(socket, "403 Forbidden", "text/plain; charset=utf-8", "нет доступа");
    co_return;
  }
  {
    // A request of the page itself: no new connection may take its slot.
    std::lock_guard lock(context.connections->mutex);
    connection->keyed = true;
  }
  if (!co_await read_body(socket, connection->closed, *request)) {
    socket.close(ignored);
    co_return;
  }
  const std::string path = request->path.substr(0, request->path.find('?'));
  if (request->method == "GET" && path == "/") {
    co_await reply(socket, "200 OK", "text/html; charset=utf-8", page());
  } else if (request->method == "POST" && path == "/stop") {
    print_line("остановлен на странице");
    stop_own(context);
    co_await reply(socket, "200 OK", "text/plain; charset=utf-8", "");
  } else if (request->method == "POST" && path == "/offer") {
    auto made = co_await answer(context, text::lossy_utf8(request->body));
    if (!made) {
      print_line(made.error());
      co_await reply(socket, "500 Internal Server Error", "text/plain; charset=utf-8", made.error());
    } else {
      co_await reply(socket, "200 OK", "application/sdp", made.value().sdp);
    }
  } else {
    co_await reply(socket, "404 Not Found", "text/plain; charset=utf-8", "");
  }
}

asio::awaitable<result<AnswerSdp>> answer(Context context, std::string offer) {
  {
    std::lock_guard lock(context.peer->mutex);
    if (context.peer->connection) co_return fail("показ уже идёт");
  }
  media::PeerConnectionCallbacks callbacks;
  callbacks.on_track = [context](std::vector<std::string>, std::shared_ptr<media::MediaTrack> track,
                                 std::shared_ptr<media::RtpReceiver>) {
    if (auto video = std::dynamic_pointer_cast<media::VideoTrack>(track)) runtime::spawn(forward(video, context));
  };
  callbacks.on_connection_state = [context](media::PeerConnectionState state) {
    print_line("соединение " + std::string(media::state_name(state)));
    if (state == media::PeerConnectionState::Failed || state == media::PeerConnectionState::Closed) stop_own(context);
  };
  media::RtcConfiguration configuration;  // no ICE servers: the browser is on this machine
  auto made = context.factory->create_peer_connection(configuration, std::move(callbacks));
  if (!made) co_return fail("PeerConnection: " + made.error());
  auto connection = made.value();
  {
    // The slot keeps it until the bridge stops, also when a step below
    // fails: one offer per share.
    std::lock_guard lock(context.peer->mutex);
    if (context.peer->connection) {
      connection->close();
      co_return fail("показ уже идёт");
    }
    context.peer->connection = connection;
  }
  auto parsed = media::parse_description(media::SdpType::Offer, std::move(offer));
  if (!parsed) co_return fail("offer: " + parsed.error());
  if (auto set = co_await connection->set_remote_description(parsed.value()); !set) co_return fail("offer: " + set.error());
  auto created = co_await connection->create_answer();
  if (!created) co_return fail("answer: " + created.error());
  if (auto set = co_await connection->set_local_description(created.value()); !set) {
    co_return fail("answer: " + set.error());
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < 40 && !connection->ice_gathering_complete(); ++i) {
    pause.expires_after(50ms);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto local = connection->local_description();
  if (!local) co_return fail("нет answer");
  co_return AnswerSdp{local->sdp};
}

asio::awaitable<void> forward(std::shared_ptr<media::VideoTrack> track, Context context) {
  std::shared_ptr<media::VideoStream> stream(track->open_stream());
  if (stream) {
    for (;;) {
      auto next = co_await (context.stop->changed(context.seen_stop) || stream->next());
      if (next.index() == 0) break;
      auto& frame = std::get<1>(next);
      if (!frame || !frame->buffer) break;
      std::shared_ptr<runtime::Oneshot<std::optional<Size>>> sender;
      {
        std::lock_guard lock(context.started->mutex);
        sender = std::move(context.started->sender);
      }
      if (sender) {
        // The first frame: the share counts as started from now on.
        const Size size{frame->buffer->width(), frame->buffer->height()};
        print_line(std::to_string(size.first) + "×" + std::to_string(size.second));
        sender->send(size);
      }
      frame->timestamp_us = now_us();
      context.source->push(*frame);
    }
    stream->close();
  }
  stop_own(context);
}

}  // namespace zelt::screen_bridge
