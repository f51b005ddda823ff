/*
 * Drives the client's end of the portal link against a portal double on a Unix socket in a
 * temporary directory, and checks what reaches the portal, what callers get back and what is
 * printed. Requests run as coroutines on the runtime's strand while the test thread blocks for the
 * result. A fake application supplies the callbacks the link uses to ask about the call window,
 * open meetings and exit. Tests begin the link, wait for the double to see its hello, then send
 * lines or drop the connection. The last tests fetch the sign-on cookies over the same link.
 */
#include "error_log/error_log.hpp"
#include "runtime/runtime.hpp"
#include "support/portal_double.hpp"
#include "support/temp_dir.hpp"
#include "zelt/kimur/link.hpp"
#include "zelt/login/portal_cookies.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>

namespace zelt::kimur {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::PortalDouble;
using testing::TempDir;

// The tests compare these texts exactly. The first means there was no session to send on; the
// second means the request was sent but the connection dropped or the time ran out. Only the first
// is worth a retry.
constexpr const char* kNoLink = "нет связи с «Кимуром»";
constexpr const char* kNoAnswer = "«Кимур» не ответил";

// Blocks the calling thread until the coroutine has set the promise. The lambda may therefore hold
// the arguments by reference, but a call from the strand itself would wait forever.
result<json> run_request(std::string kind, json payload) {
  std::promise<result<json>> done;
  auto future = done.get_future();
  boost::asio::co_spawn(
      runtime::strand(),
      [&]() -> boost::asio::awaitable<void> { done.set_value(co_await request(kind, payload)); },
      boost::asio::detached);
  return future.get();
}

// A request made as soon as the session is up: the hello reaches the double
// a moment before the link opens its queue.
result<json> request_when_up(const std::string& kind, const json& payload) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto answer = run_request(kind, payload);
    // Any answer or any other error ends the loop at once, so a dropped or timed-out request is
    // reported and not sent again. After ten seconds the "no link" error itself is returned and
    // fails the caller's check.
    if (answer || answer.error() != kNoLink || std::chrono::steady_clock::now() > deadline) return answer;
    std::this_thread::sleep_for(5ms);
  }
}

// The application as the link sees it: a call window that tests open and
// close, and records of the commands and the exit request.
struct FakeApp {
  // Atomic because the test thread changes and reads these while the link's callbacks use them
  // from the runtime.
  std::atomic<bool> call_window{false};
  std::atomic<int> window_checks{0};
  std::atomic<int> meetings_opened{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<int> exit_code;

  LinkHost host() {
    return LinkHost{[this] {
                      // Counted before the answer is given, so a test can tell how often the link
                      // asked, whatever it was told.
                      ++window_checks;
                      return call_window.load();
                    },
                    [this] {
                      ++meetings_opened;
                      changed.notify_all();
                    },
                    [this](int code) {
                      // The code is stored under the mutex that wait_exit holds while testing it,
                      // so the wake-up cannot be lost between its test and its wait.
                      std::lock_guard lock(mutex);
                      exit_code = code;
                      changed.notify_all();
                    }};
  }

  // Returns an empty optional when the limit passes without an exit, so a comparison with 0 fails
  // on a timeout as well as on another code.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return exit_code.has_value(); });
    return exit_code;
  }
};

class PortalLink : public ::testing::Test {
 protected:
  void TearDown() override {
    // The callbacks from FakeApp::host() point into m_app, so the link is stopped here, before the
    // fixture's members are destroyed. Tests that never call start() leave the pointer null.
    if (m_link) m_link->stop();
  }

  // The short retry delay lets the six failures that lead to an exit pass well within the 20
  // seconds the tests allow.
  void start(std::chrono::milliseconds retry = 20ms) { m_link = connect(m_app.host(), m_dir.path(), {retry}); }

  TempDir m_dir;
  FakeApp m_app;
  std::shared_ptr<Link> m_link;
};

TEST_F(PortalLink, HelloThenRequestsWithIdsAndAnswers) {
  PortalDouble portal(m_dir.path());
  portal.set_answerer([](const json& request) -> std::optional<json> {
    const auto id = request["id"];
    const auto kind = request["type"].get<std::string>();
    // Carries both members on purpose: a text in "error" wins over "ok". In the next case a null
    // "error" counts as none, and the 5 comes through.
    if (kind == "boom") return json{{"id", id}, {"error", "сломалось"}, {"ok", 1}};
    if (kind == "five") return json{{"id", id}, {"error", nullptr}, {"ok", 5}};
    if (kind == "cookies") return json{{"id", id}, {"ok", json::array({json::array({"a", "1"})})}};
    // With neither "ok" nor "error" the request still succeeds, and its value is null.
    return json{{"id", id}};
  });
  start();
  const auto five = request_when_up("five", json::object());
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five.value(), 5);
  const auto boom = run_request("boom", json::object());
  ASSERT_FALSE(boom);
  EXPECT_EQ(boom.error(), "сломалось");
  // The payload tries to set "id" and "type" itself; both must be overwritten, while "from" passes
  // through.
  const auto empty = run_request("nothing", json{{"id", "mine"}, {"type", "mine"}, {"from", 1}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty.value().is_null());
  EXPECT_EQ(run_request("cookies", json::object()).value(), json::parse(R"([["a","1"]])"));

  // The hello: first line, token trimmed, members in key order.
  ASSERT_EQ(portal.hello_lines().size(), 1u);
  EXPECT_EQ(portal.hello_lines()[0], R"({"token":"link-token-1","type":"hello","version":"0.5.3"})");
  // Requests: "id" and "type" set by the link, ids rising by one.
  const auto requests = portal.requests();
  ASSERT_GE(requests.size(), 4u);
  const auto& last = requests.back();
  // The last request is "cookies", so the one before it is "nothing", with an id one lower.
  // Comparing the whole object also shows that no other member was added.
  EXPECT_EQ(requests[requests.size() - 2], json({{"from", 1}, {"id", last["id"].get<uint64_t>() - 1}, {"type", "nothing"}}));
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i]["id"].get<uint64_t>(), requests[i - 1]["id"].get<uint64_t>() + 1);
  }
}

TEST_F(PortalLink, CommandsAndMessagesThatAreNotAnswers) {
  PortalDouble portal(m_dir.path());
  start();
  ASSERT_TRUE(portal.wait_until([&] { return !portal.hellos().empty(); }));
  ::testing::internal::CaptureStderr();
  // An id that is no non-negative integer makes the message a command.
  ASSERT_TRUE(portal.send_line(R"({"id":1.0,"type":"open_meetings"})"));
  // A negative id does not make an answer either, so this line opens meetings just like the one
  // with 1.0.
  ASSERT_TRUE(portal.send_line(R"({"id":-1,"type":"open_meetings"})"));
  // An answer nobody waits for is dropped, whatever its type.
  ASSERT_TRUE(portal.send_line(R"({"type":"open_meetings","id":7})"));
  ASSERT_TRUE(portal.send_line("not json at all"));
  ASSERT_TRUE(portal.send_line(R"({"type":"hello","token":"x"})"));
  ASSERT_TRUE(portal.send_line(R"({"type":5})"));
  // The carriage return before the line end must not spoil the command.
  ASSERT_TRUE(portal.send_line("{\"type\":\"open_meetings\"}\r"));
  // A type that would reverse or break the printed line is shown cleaned.
  ASSERT_TRUE(portal.send_line(R"({"type":"a\u202eb\u2028c\u2029d\u2066e\u200ff\u061cg\u0085h\ni"})"));
  // The session is still up: a request goes through afterwards.
  portal.set_answerer([](const json& r) { return json{{"id", r["id"]}, {"ok", "да"}}; });
  // The double's answer follows the earlier lines on the same connection, so the test takes its
  // arrival as the sign that they have been handled.
  const auto answer = request_when_up("probe", json::object());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer) << answer.error();
  // Counts the lines with id 1.0, with id -1 and with the carriage return. The one with id 7 is an
  // answer and adds nothing.
  EXPECT_EQ(m_app.meetings_opened.load(), 3);
  EXPECT_NE(err.find("[zelt] неизвестная команда «Zevire»: hello\n"), std::string::npos) << err;
  // Comes from the line whose type is the number 5: a type that is no string is shown as an empty
  // name.
  EXPECT_NE(err.find("[zelt] неизвестная команда «Zevire»: \n"), std::string::npos) << err;
  // The direction marks, the separators U+2028 and U+2029 and U+0085 vanish, while the line feed
  // becomes a space.
  EXPECT_NE(err.find("[zelt] неизвестная команда «Zevire»: abcdefgh i\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("пропала"), std::string::npos) << err;
}

TEST_F(PortalLink, NoSessionMeansNoLinkAtOnce) {
  // No link was started, so the plain call is used; request_when_up would repeat this very error
  // for ten seconds.
  const auto answer = run_request("calendar", json{{"from", 0}, {"to", 1}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kNoLink);
}

TEST_F(PortalLink, DroppedConnectionFailsWaitingRequestsThenReconnects) {
  PortalDouble portal(m_dir.path());
  portal.set_answerer([](const json&) { return std::nullopt; });  // never answers
  ::testing::internal::CaptureStderr();
  start();
  std::promise<result<json>> done;
  auto future = done.get_future();
  // The request blocks its thread until it fails, so it needs one of its own while this thread
  // drops the connection.
  std::thread waiter([&] { done.set_value(request_when_up("calendar", json::object())); });
  // The request must have reached the portal before the drop. Dropped earlier, it would fail with
  // "no link" and be retried instead of failing as unanswered.
  ASSERT_TRUE(portal.wait_until([&] { return !portal.requests().empty(); }));
  portal.drop();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  waiter.join();
  const auto answer = future.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kNoAnswer);
  // The link comes back with a new hello, and ids keep rising.
  ASSERT_TRUE(portal.wait_until([&] { return portal.hellos().size() == 2; }));
  // Echoes the id as the result, so the value returned below is the new request's id and can be
  // compared with the first one's.
  portal.set_answerer([](const json& r) { return json{{"id", r["id"]}, {"ok", r["id"]}}; });
  const auto next = request_when_up("calendar", json::object());
  ASSERT_TRUE(next) << next.error();
  EXPECT_GT(next.value().get<uint64_t>(), portal.requests().front()["id"].get<uint64_t>());
  m_link->stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[zelt] связь с «Кимуром» есть\n"), std::string::npos);
  EXPECT_NE(err.find("[zelt] связь с «Кимуром» пропала\n"), std::string::npos);
}

TEST_F(PortalLink, RequestsTimeOut) {
  PortalDouble portal(m_dir.path());
  portal.set_answerer([](const json&) { return std::nullopt; });
  start();
  set_request_timeout(200ms);
  const auto answer = request_when_up("calendar", json::object());
  // The timeout outlives this test, so it is put back before the first assertion that could leave
  // the function early.
  set_request_timeout(kRequestTimeout);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kNoAnswer);
}

// Six failures are the first attempt and five retries. The directory is empty, hence the system's
// text for a missing file in the printed line.
TEST_F(PortalLink, NoPortalPrintsOnceAndExitsAfterTheSixthFailure) {
  ::testing::internal::CaptureStderr();
  start();
  const auto code = m_app.wait_exit(20s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(code, 0);
  const std::string line = "[zelt] нет связи с «Кимуром»: ";
  ASSERT_EQ(err.rfind(line, 0), 0u) << err;
  // The search starts at 1 to pass over the match at the very beginning, so any hit would be a
  // second printing.
  EXPECT_EQ(err.find(line, 1), std::string::npos) << err;
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
  EXPECT_NE(err.find("[zelt] «Кимур» не отвечает — выходим\n"), std::string::npos) << err;
  EXPECT_EQ(m_app.window_checks.load(), 1);  // asked once, after the sixth failure
}

TEST_F(PortalLink, CallWindowKeepsTheLinkTrying) {
  // Set before the link starts, so its first question already finds the window open.
  m_app.call_window = true;
  start(5ms);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (m_app.window_checks.load() < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(m_app.exit_code.has_value());
  // The next check finds the window closed, and the link then asks for the exit it had been
  // holding back.
  m_app.call_window = false;
  EXPECT_EQ(m_app.wait_exit(20s), 0);
}

TEST_F(PortalLink, AfterALostSessionFiveFailedReconnectionsEndIt) {
  // Held by pointer so that the portal can be destroyed in the middle of the test while the link
  // goes on.
  auto portal = std::make_unique<PortalDouble>(m_dir.path());
  ::testing::internal::CaptureStderr();
  start();
  ASSERT_TRUE(portal->wait_until([&] { return !portal->hellos().empty(); }));
  portal.reset();  // the portal goes away
  const auto code = m_app.wait_exit(20s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(code, 0);
  // The first failure after a session is not printed, nor any later one.
  EXPECT_EQ(err.find("нет связи"), std::string::npos) << err;
  EXPECT_EQ(m_app.window_checks.load(), 1);
}

TEST_F(PortalLink, UntrustedTokenFilesAreRefused) {
  PortalDouble portal(m_dir.path());
  ::chmod((m_dir / "zelt-link.token").c_str(), 0620);
  ::testing::internal::CaptureStderr();
  start();
  const auto code = m_app.wait_exit(20s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(code, 0);
  EXPECT_NE(err.find("[zelt] нет связи с «Кимуром»: токен: файл доступен на запись группе или другим\n"),
            std::string::npos)
      << err;
  // One connection for each of the six attempts, yet no hello: the link connects first, and a
  // refused token file ends the attempt before anything is sent.
  EXPECT_TRUE(portal.wait_until([&] { return portal.connections() == 6; })) << portal.connections();
  EXPECT_TRUE(portal.hellos().empty());
}

TEST(LinkToken, ReadAndChecked) {
  TempDir dir;
  const auto file = dir / "zelt-link.token";
  EXPECT_EQ(read_token(file).error(), "No such file or directory");
  testing::write_file(file, "\n\t token-1 \n");
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(read_token(file).value().text, "token-1");
  testing::write_file(file, "");
  // An empty file is not an error; it gives an empty token.
  EXPECT_EQ(read_token(file).value().text, "");
  testing::write_file(file, "\xff\xfe");
  EXPECT_EQ(read_token(file).error(), "не UTF-8");
  ::chmod(file.c_str(), 0602);
  // The file still holds the bytes that are not UTF-8, so this message shows that permissions are
  // judged before the content. The directory's message below wins in the same way.
  EXPECT_EQ(read_token(file).error(), "файл доступен на запись группе или другим");
  ::chmod(file.c_str(), 0600);
  ::chmod(dir.path().c_str(), 0770);
  EXPECT_EQ(read_token(file).error(), "каталог доступен на запись группе или другим");
  ::chmod(dir.path().c_str(), 0700);
  // Creating the symbolic link fails if the name is taken, so the plain file goes first.
  std::filesystem::remove(file);
  std::filesystem::create_symlink("/etc/hostname", file);
  EXPECT_FALSE(read_token(file));
}

// What the portal sends is printed cleaned of control characters and cut
// short, however long the line.
TEST_F(PortalLink, UnknownCommandsArePrintedCleanAndShort) {
  PortalDouble portal(m_dir.path());
  start();
  ASSERT_TRUE(portal.wait_until([&] { return !portal.hellos().empty(); }));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(portal.send_line(R"({"type":"a\u001b[2Jb\u0000c\nd\u0085e"})"));
  // 8 << 20 is 8,388,608 characters: the line is still accepted and parsed, and only its printing
  // is cut.
  ASSERT_TRUE(portal.send_line(json{{"type", std::string(size_t{8} << 20, 'x')}}.dump()));
  portal.set_answerer([](const json& r) { return json{{"id", r["id"]}, {"ok", true}}; });
  const auto answer = request_when_up("probe", json::object());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_NE(err.find("[zelt] неизвестная команда «Zevire»: a[2Jbc de\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[zelt] неизвестная команда «Zevire»: " + std::string(error_log::kPrintedChars, 'x') + "…\n"),
            std::string::npos);
  // Bounds everything printed, so the long name cannot slip out in some other message either.
  EXPECT_LT(err.size(), 4096u);
}

TEST_F(PortalLink, SessionEndsOnOverlongOrInvalidLines) {
  PortalDouble portal(m_dir.path());
  start();
  ASSERT_TRUE(portal.wait_until([&] { return portal.hellos().size() == 1; }));
  // A byte that is not UTF-8 ends the session, unlike valid text that is not JSON, which is
  // ignored. The second hello proves the reconnection.
  ASSERT_TRUE(portal.send_line("{\"type\":\"\xff\"}"));
  ASSERT_TRUE(portal.wait_until([&] { return portal.hellos().size() == 2; }));
  // One byte over the limit, and only spaces, so it is the length that ends the session.
  ASSERT_TRUE(portal.send_line(std::string(kLineLimit + 1, ' ')));
  ASSERT_TRUE(portal.wait_until([&] { return portal.hellos().size() == 3; }));
}

// A socket whose listener runs as another user: the link must not talk to it.
TEST_F(PortalLink, PeerOfAnotherUserIsRefused) {
  // Only root can switch the child to another user id.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (m_dir / "zelt.sock").c_str());
  // Bound before the fork, while still root, so the child needs no rights in the directory; it
  // inherits the socket and only has to listen.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A proper token with proper permissions, so the refusal can only come from the check of the
  // peer.
  testing::write_file(m_dir / "zelt-link.token", "secret-token");
  ::chmod((m_dir / "zelt-link.token").c_str(), 0600);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The peer credentials of a listening socket are those of the process that called listen().
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 8) != 0) ::_exit(1);
    (void)::write(ready[1], "r", 1);
    // Leaves the loop only if data arrives; a peer that closes without sending gives a read of 0
    // and the next accept. Otherwise the parent kills the child.
    for (;;) {
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      char buffer[256];
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n > 0) ::_exit(3);  // the token arrived: the test has failed
      ::close(client);
    }
  }
  char c;
  // Waits for the child's byte, written after listen(), so the link does not start against a
  // socket that is not listening yet.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::testing::internal::CaptureStderr();
  start();
  const auto code = m_app.wait_exit(20s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  int status = 0;
  // With WNOHANG a result of 0 means the child is still running, so it never took the exit with
  // status 3 that marks received data.
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the listener received the token";
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  ::close(fd);
  ASSERT_EQ(code, 0);
  EXPECT_NE(err.find("на zelt.sock отвечает процесс другого пользователя (uid 65534)"), std::string::npos) << err;
}

}  // namespace
}  // namespace zelt::kimur

namespace zelt {
namespace {

// The completion token use_future turns the coroutine's result into a future. As with run_request,
// the wait must not happen on the strand.
SignOnCookies run_cookies() {
  return boost::asio::co_spawn(runtime::strand(), kimur_navri_cookies(), boost::asio::use_future).get();
}

// The portal's error text is printed cleaned and cut short.
TEST(PortalCookies, ErrorTextIsPrintedCleanAndShort) {
  testing::TempDir dir;
  testing::PortalDouble portal(dir.path());
  portal.set_answerer([&](const nlohmann::json& request) -> std::optional<nlohmann::json> {
    // Seven characters precede the e's, counting the escape and the line feed. The limit counts
    // all seven, though the escape is then dropped and the line feed shown as a space, so six are
    // printed, followed by kPrintedChars - 7 e's.
    return nlohmann::json{{"id", request["id"]}, {"error", "a\x1b]0;b\n" + std::string(100000, 'e')}};
  });
  auto link = kimur::connect({}, dir.path(), {std::chrono::milliseconds(10)});
  ASSERT_TRUE(portal.wait_until([&] { return !portal.hellos().empty(); }));
  std::string err;
  // Each round captures anew, so err holds the output of the last attempt alone.
  for (int i = 0; i < 1000; ++i) {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(run_cookies().empty());
    err = ::testing::internal::GetCapturedStderr();
    if (err.find("нет связи") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the session is still starting
  }
  // The session's own line may be printed while the first request is on its
  // way; it is not the request's.
  const std::string connected = "[zelt] связь с «Кимуром» есть\n";
  if (err.starts_with(connected)) err.erase(0, connected.size());
  // Seven characters come before the e's.
  EXPECT_EQ(err, "[zelt] куки «Zevire»: a]0;b " + std::string(error_log::kPrintedChars - 7, 'e') + "…\n");
  link->stop();
}

TEST(PortalCookies, PairsOrNothing) {
  testing::TempDir dir;
  testing::PortalDouble portal(dir.path());
  nlohmann::json answer;
  std::mutex mutex;
  portal.set_answerer([&](const nlohmann::json& request) -> std::optional<nlohmann::json> {
    std::lock_guard lock(mutex);
    // Equality of the whole object: the cookie request carries nothing beyond its id and type.
    EXPECT_EQ(request, nlohmann::json({{"id", request["id"]}, {"type", "navri_cookies"}}));
    return nlohmann::json{{"id", request["id"]}, {"ok", answer}};
  });
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(run_cookies().empty());  // no session yet
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[zelt] куки «Zevire»: нет связи с «Кимуром»\n");
  auto link = kimur::connect({}, dir.path(), {std::chrono::milliseconds(10)});
  ASSERT_TRUE(portal.wait_until([&] { return !portal.hellos().empty(); }));
  const auto with = [&](nlohmann::json value) {
    {
      // The answerer reads the value under the same mutex. The inner block frees it before the
      // requests below, whose answers need it.
      std::lock_guard lock(mutex);
      answer = std::move(value);
    }
    for (int i = 0; i < 1000; ++i) {
      ::testing::internal::CaptureStderr();
      auto cookies = run_cookies();
      // Silence marks a completed exchange, so malformed answers must give no cookies and no
      // message. Any output, even the line about the session being up, leads to another try.
      if (::testing::internal::GetCapturedStderr().empty()) return cookies;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the session is still starting
    }
    // Deliberately not empty, so that a link that never comes up also fails the checks that expect
    // no cookies.
    return SignOnCookies{{"never", "up"}};
  };
  EXPECT_EQ(with(nlohmann::json::parse(R"([["NAVRI_SESSION","s1"],["AUTH","a=b"]])")),
            (SignOnCookies{{"NAVRI_SESSION", "s1"}, {"AUTH", "a=b"}}));
  // One malformed pair discards the whole answer, including the good pair before it.
  EXPECT_TRUE(with(nlohmann::json::parse(R"([["a","1"],["b"]])")).empty());
  EXPECT_TRUE(with(nlohmann::json::parse(R"({"a":"1"})")).empty());
  // A number is not converted to text; it spoils the answer like a missing value.
  EXPECT_TRUE(with(nlohmann::json::parse(R"([["a",1]])")).empty());
  EXPECT_TRUE(with(nullptr).empty());
  link->stop();
}

}  // namespace
}  // namespace zelt
