/*
 * Keeps a connection to the portal's socket and lets coroutines elsewhere send requests through
 * it. A LinkTask loops on its strand: it connects, checks the peer, reads the token, says hello,
 * then runs a writer and a line reader until the stream ends. request() runs outside the task and
 * meets it through two mutex-guarded globals, the outgoing queue g_out and the reply slots
 * g_pending, keyed by id. Both are published after the hello is written and withdrawn once reading
 * ends, so a request outside a session fails at once instead of waiting.
 */
#include "zelt/kimur/link.hpp"

#include "base/json_input.hpp"
#include "base/build_info.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "error_log/error_log.hpp"
#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

namespace zelt::kimur {
namespace asio = boost::asio;
using nlohmann::json;
using Socket = asio::local::stream_protocol::socket;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr const char* kNoLink = "нет связи с «Кимуром»";
constexpr const char* kNoAnswer = "«Кимур» не ответил";
constexpr size_t kReadBuffer = 8192;
constexpr size_t kTokenFileLimit = 65536;
// The client leaves when the count goes above this: at start-up that is the sixth failed attempt
// in a row.
constexpr uint32_t kGiveUpAfter = 5;

using Reply = runtime::Oneshot<json>;

// The outgoing queue of the running session. Present only while one runs.
std::mutex g_out_mutex;
std::shared_ptr<runtime::Channel<std::string>> g_out;  // guarded by g_out_mutex

// The requests waiting for their answers. Present only while a session runs.
std::mutex g_pending_mutex;
// An empty map means a session with nothing outstanding; an empty optional means no session, and
// request() refuses to register.
std::optional<std::map<uint64_t, std::shared_ptr<Reply>>> g_pending;  // guarded by g_pending_mutex

// Request ids are unique for the life of the process, across sessions.
std::atomic<uint64_t> g_next_id{1};
// A plain count, so that it can change without a lock; it starts at 300000, five minutes. A
// request reads it once, after queueing its line, so a change leaves the timers already running as
// they are.
std::atomic<int64_t> g_timeout_ms{std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout).count()};

void print(const std::string& line) { std::fputs(line.c_str(), stderr); }



// Compact output with line feeds in strings escaped, so a message always fits the
// one-object-per-line protocol. Invalid UTF-8 is replaced; the default handler would throw.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Whether a file or folder is this user's and closed to the group's and
// others' writes.
std::optional<std::string> unsafe_owner_or_mode(const struct stat& st, const char* what) {
  if (st.st_uid != ::geteuid()) return std::string(what) + " принадлежит другому пользователю";
  // Only the write bits count: mode 0644 passes, 0664 is refused.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::string(what) + " доступен на запись группе или другим";
  return std::nullopt;
}

// Removes and drops every waiting reply slot: each of their requests then
// fails with "«Кимур» не ответил".
void clear_pending() {
  std::map<uint64_t, std::shared_ptr<Reply>> dropped;
  {
    // The map is taken out under the lock and its slots are dropped after it, so no request is
    // woken here while the mutex is held.
    std::lock_guard lock(g_pending_mutex);
    if (g_pending) dropped = std::move(*g_pending);
    g_pending.reset();
  }
  for (auto& [id, slot] : dropped) slot->drop();
}

// The integer 7 qualifies; -1, 7.0 and the string "7" do not, and a line with such an id is
// treated as a command.
bool is_answer_id(const json& id) {
  return id.is_number_unsigned() || (id.is_number_integer() && id.get<int64_t>() >= 0);
}

// The running coroutine holds a shared_ptr to the task, so letting go of the returned Link does
// not end it. Mutable members are touched only on m_strand, which is why they need no lock.
class LinkTask final : public Link, public std::enable_shared_from_this<LinkTask> {
 public:
  LinkTask(LinkHost host, std::filesystem::path dir, LinkOptions options)
      : m_host(std::move(host)),
        m_dir(std::move(dir)),
        m_options(options),
        m_strand(asio::make_strand(runtime::io())),
        m_timer(m_strand) {}

  // Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
  // object.
  void start() {
    asio::co_spawn(m_strand, run(shared_from_this()), [](std::exception_ptr error) {
      if (error) runtime::detail::report_escape(error);
    });
  }

  void stop() override {
    // Posted to the strand so that it may be called from any thread. Cancelling the timer cuts the
    // pause short, and closing the socket ends a pending read.
    asio::post(m_strand, [self = shared_from_this()] {
      self->m_stopped = true;
      self->m_timer.cancel();
      if (self->m_socket) {
        boost::system::error_code ignored;
        self->m_socket->close(ignored);
      }
    });
  }

 private:
  static asio::awaitable<void> run(std::shared_ptr<LinkTask> self) {
    uint32_t failures = 0;
    while (!self->m_stopped) {
      std::string failure;
      if (co_await self->attempt(failure)) {
        failures = 0;
      } else if (!self->m_stopped && failures == 0) {
        // Printed for the first failure at start-up only. After a session the count is already 1,
        // and the line about the lost link has told the user.
        print("[zelt] нет связи с «Кимуром»: " + error_log::printable(failure) + "\n");
      }
      if (self->m_stopped) break;
      // The end of a session counts as well: it resets the count to 0 and this makes it 1, so five
      // more failed attempts lead to the exit. While a call window is open the count goes on
      // growing, and the first failed round after it closes exits.
      ++failures;
      if (failures > kGiveUpAfter && !(self->m_host.call_window_open && self->m_host.call_window_open())) {
        print("[zelt] «Кимур» не отвечает — выходим\n");
        if (self->m_host.exit) self->m_host.exit(0);
        co_return;
      }
      self->m_timer.expires_after(self->m_options.retry);
      boost::system::error_code ignored;
      // The error is ignored because expiry and cancellation both lead back to the loop condition,
      // which reads m_stopped.
      co_await self->m_timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  // One connection attempt. True when a session ran (from the hello written
  // or failed on); false with the failure text when the attempt failed.
  asio::awaitable<bool> attempt(std::string& failure) {
    Socket socket(m_strand);
    boost::system::error_code ec;
    try {
      const asio::local::stream_protocol::endpoint endpoint((m_dir / "zelt.sock").string());
      co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    } catch (const boost::system::system_error& e) {
      ec = e.code();  // a socket path too long for the address
    }
    if (ec) {
      failure = ec.message();
      co_return false;
    }
    // Must come before the hello, which carries the token: a process of another user never gets
    // it.
    if (auto why = untrusted_peer(socket.native_handle())) {
      failure = *why;
      co_return false;
    }
    // Read anew on each attempt, so a token replaced on disk is used at the next connection.
    auto token = read_token(m_dir / "zelt-link.token");
    if (!token) {
      failure = "токен: " + token.error();
      co_return false;
    }
    // A stop during the connect found m_socket still null and had nothing to close, so it is
    // noticed here.
    if (m_stopped) co_return false;
    // Points into this coroutine's frame, so it has to be cleared before the frame goes; stop()
    // would otherwise close a dead socket.
    m_socket = &socket;
    co_await session(socket, std::move(token.value().text));
    m_socket = nullptr;
    co_return true;
  }

  // One session on a connected socket: the hello, the writer of the outgoing
  // queue, and the reading of the portal's lines until the stream ends.
  asio::awaitable<void> session(Socket& socket, std::string token) {
    boost::system::error_code ec;
    const std::string hello = dump(json{{"token", std::move(token)}, {"type", "hello"}, {"version", build::kVersion}}) + "\n";
    co_await asio::async_write(socket, asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
    // Nothing is published yet, so there is nothing to withdraw.
    if (ec) co_return;

    auto out = std::make_shared<runtime::Channel<std::string>>();
    {
      std::lock_guard lock(g_out_mutex);
      g_out = out;
    }
    {
      std::lock_guard lock(g_pending_mutex);
      g_pending.emplace();
    }
    print("[zelt] связь с «Кимуром» есть\n");
    auto writer_done = std::make_shared<runtime::Oneshot<bool>>();
    asio::co_spawn(m_strand, writer(socket, out, writer_done), asio::detached);

    co_await read_lines(socket);

    print("[zelt] связь с «Кимуром» пропала\n");
    {
      std::lock_guard lock(g_out_mutex);
      g_out.reset();
    }
    // Comes after g_out is withdrawn. A request that copied the queue earlier either registered in
    // time and is dropped here, or finds no map and fails.
    clear_pending();
    // Stop the writer: closing the queue ends its loop, closing the socket
    // ends a write that the portal does not take.
    out->close();
    boost::system::error_code ignored;
    socket.close(ignored);
    // The writer holds a reference to the socket, which lives in attempt()'s frame, so the session
    // must not return before the writer is done.
    co_await writer_done->receive();
  }

  static asio::awaitable<void> writer(Socket& socket, std::shared_ptr<runtime::Channel<std::string>> out,
                                      std::shared_ptr<runtime::Oneshot<bool>> done) {
    while (auto text = co_await out->receive()) {
      text->push_back('\n');
      boost::system::error_code ec;
      co_await asio::async_write(socket, asio::buffer(*text), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Later requests fail at queueing; the session goes on until its read side ends.
        out->close();
        break;
      }
    }
    // Reached on both ways out of the loop; without it session() would wait forever.
    done->send(true);
  }

  asio::awaitable<void> read_lines(Socket& socket) {
    std::string pending;
    std::array<char, kReadBuffer> buffer;
    for (;;) {
      boost::system::error_code ec;
      const size_t n =
          co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      // The kept tail holds no line feed, so the search starts at the new bytes. With "ab" kept
      // and "c\nd" read, it starts at 2, finds the feed at 3, handles "abc" and keeps "d".
      const size_t scanned = pending.size();
      pending.append(buffer.data(), n);
      size_t start = 0;
      for (size_t at = pending.find('\n', scanned); at != std::string::npos; at = pending.find('\n', start)) {
        if (!handle_line(std::string_view(pending).substr(start, at - start))) co_return;
        start = at + 1;
      }
      // Erased once per read, after the loop, because the lines handled above are views into this
      // string.
      pending.erase(0, start);
      if (ec) {
        // The last line may end without a line feed.
        if (!pending.empty()) handle_line(pending);
        co_return;
      }
      // Bounds an unfinished line too; otherwise a peer that sends no line feed would grow the
      // buffer without end.
      if (pending.size() > kLineLimit) co_return;
    }
  }

  // Handles one line; false when it ends the session (not UTF-8).
  bool handle_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kLineLimit) return false;
    if (!text::is_utf8(line)) return false;
    const auto message = zelt::json_input::parse(line);
    // Text that is not JSON is skipped and the session goes on.
    if (message.is_discarded()) return true;
    if (message.is_object()) {
      // A valid id makes the line an answer even if it also has a type.
      if (const auto id = message.find("id"); id != message.end() && is_answer_id(*id)) {
        const uint64_t key = id->is_number_unsigned() ? id->get<uint64_t>() : static_cast<uint64_t>(id->get<int64_t>());
        std::lock_guard lock(g_pending_mutex);
        if (!g_pending) return true;
        const auto it = g_pending->find(key);
        // Its request has already timed out or been answered, so the line is ignored.
        if (it == g_pending->end()) return true;
        const auto slot = it->second;
        g_pending->erase(it);
        slot->send(message);
        return true;
      }
    }
    std::string type;
    if (message.is_object()) {
      if (const auto t = message.find("type"); t != message.end() && t->is_string()) type = t->get<std::string>();
    }
    if (type == "open_meetings") {
      // Runs on the strand, so the link neither reads nor writes until it returns.
      if (m_host.open_meetings) m_host.open_meetings();
    } else {
      print("[zelt] неизвестная команда «Zevire»: " + error_log::printable(type) + "\n");
    }
    return true;
  }

  const LinkHost m_host;
  const std::filesystem::path m_dir;
  const LinkOptions m_options;
  Strand m_strand;
  asio::steady_timer m_timer;  // on the strand
  bool m_stopped = false;      // on the strand
  Socket* m_socket = nullptr;  // on the strand: the connection of the running session
};

}  // namespace

std::shared_ptr<Link> connect(LinkHost host, std::filesystem::path portal_dir, LinkOptions options) {
  auto task = std::make_shared<LinkTask>(std::move(host), std::move(portal_dir), options);
  task->start();
  return task;
}

asio::awaitable<result<json>> request(std::string kind, json payload) {
  const uint64_t id = g_next_id.fetch_add(1);
  auto slot = std::make_shared<Reply>();
  std::shared_ptr<runtime::Channel<std::string>> out;
  {
    std::lock_guard lock(g_out_mutex);
    // The copy keeps the queue alive if the session ends meanwhile; try_send then meets a closed
    // queue.
    out = g_out;
  }
  if (!out) co_return fail(kNoLink);
  {
    std::lock_guard lock(g_pending_mutex);
    // Checked again because the session may have ended between the two locks.
    if (!g_pending) co_return fail(kNoLink);
    // Registered before it is sent, so that its answer always finds it.
    g_pending->emplace(id, slot);
  }
  // Harmless when the entry is already gone, and since ids are not reused it cannot hit another
  // request's slot.
  const auto forget = [id] {
    std::lock_guard lock(g_pending_mutex);
    if (g_pending) g_pending->erase(id);
  };
  // A payload that is not an object is replaced by an empty one, and the link's "id" and "type"
  // overwrite any the caller set.
  if (!payload.is_object()) payload = json::object();
  payload["id"] = id;
  payload["type"] = std::move(kind);
  if (!out->try_send(dump(payload))) {
    forget();
    co_return fail(kNoLink);
  }
  auto timer = std::make_shared<asio::steady_timer>(runtime::io(), std::chrono::milliseconds(g_timeout_ms.load()));
  timer->async_wait([slot, forget](boost::system::error_code ec) {
    // The wait was cancelled because the request is already settled.
    if (ec) return;
    forget();
    slot->drop();
  });
  auto answer = co_await slot->receive();
  timer->cancel();
  // The slot was dropped, by the time limit or by clear_pending(); the caller gets the same text
  // for both.
  if (!answer) co_return fail(kNoAnswer);
  // A text "error" wins over "ok". An answer with neither, such as {"id":3}, succeeds with null.
  if (const auto error = answer->find("error"); error != answer->end() && error->is_string()) {
    co_return fail(error->get<std::string>());
  }
  if (const auto value = answer->find("ok"); value != answer->end()) co_return outcome::success(json(*value));
  co_return outcome::success(json(nullptr));
}

void set_request_timeout(std::chrono::milliseconds timeout) { g_timeout_ms = timeout.count(); }

std::optional<std::string> untrusted_peer(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // The kernel supplies these credentials, not the peer; a failed lookup also counts as a reason
  // to refuse.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return "нет данных о «Кимуре»: " + system_text(errno);
  if (peer.uid != ::geteuid()) {
    return "на zelt.sock отвечает процесс другого пользователя (uid " + std::to_string(peer.uid) + ")";
  }
  return std::nullopt;
}

result<Token> read_token(const std::filesystem::path& file) {
  struct stat folder{};
  if (::stat(file.parent_path().c_str(), &folder) != 0) return fail(system_text(errno));
  // Whoever can write to the folder can swap the file, so the folder is checked first.
  if (auto why = unsafe_owner_or_mode(folder, "каталог")) return fail(*why);
  const int fd = files::open_stored(file, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return fail(files::stored_error_text(-fd));
  struct stat st{};
  std::vector<uint8_t> raw;
  std::optional<std::string> why;
  // Examines the open descriptor, not the path, so the file checked is the very one read below.
  // Failures are collected in why, so that one close serves all outcomes.
  if (::fstat(fd, &st) != 0) {
    why = system_text(errno);
  } else {
    why = unsafe_owner_or_mode(st, "файл");
  }
  if (!why) {
    if (const int error = files::read_to_end(fd, raw, kTokenFileLimit)) {
      why = error == EFBIG ? "слишком большой" : system_text(error);
    }
  }
  ::close(fd);
  if (why) return fail(*why);
  const std::string bytes(raw.begin(), raw.end());
  if (!text::is_utf8(bytes)) return fail("не UTF-8");
  // Trimming lets the file end in a line feed: "abc\n" gives "abc".
  return Token{std::string(text::trim(bytes))};
}

}  // namespace zelt::kimur
