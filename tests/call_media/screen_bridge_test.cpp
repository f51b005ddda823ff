// The browser screen-sharing bridge: its HTTP rules on loopback, the browser
// launch, and a whole share from a local WebRTC peer standing in for the
// browser's page.
#include "media/engine.hpp"
#include "runtime/runtime.hpp"
#include "support/line_child.hpp"
#include "support/rerun.hpp"
#include "support/run_sync.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "zelt/screen_bridge/bridge.hpp"
#include "zelt/screen_bridge/page.hpp"

#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string_view>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace bridge = zelt::screen_bridge;
using namespace std::chrono_literals;

TEST(ScreenBridgeRules, ContentLengthKeyAndResponse) {
  const std::pair<const char*, uint64_t> lengths[] = {
      {"POST / HTTP/1.1\r\nCONTENT-LENGTH: +12", 12},
      {"POST / HTTP/1.1\r\nContent-Length:  7 ", 7},
      {"POST / HTTP/1.1\r\ncontent-length: 12abc", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999", 0},
      {"POST / HTTP/1.1\r\nHost: x", 0},
  };
  for (const auto& [head, length] : lengths) EXPECT_EQ(bridge::content_length(head), length) << head;
  EXPECT_EQ(bridge::host_of("GET / HTTP/1.1\r\nhost:  127.0.0.1:5 \r\nX: y"), "127.0.0.1:5");

  const std::string key = "0123456789abcdef0123456789abcdef";
  EXPECT_FALSE(bridge::key_matches("/", key));
  EXPECT_FALSE(bridge::key_matches("/?k=", key));
  EXPECT_FALSE(bridge::key_matches("/?k=0123456789abcdef0123456789abcdee", key));
  EXPECT_FALSE(bridge::key_matches("/?k=" + key + "0", key));
  EXPECT_FALSE(bridge::key_matches("/?k=", ""));
  EXPECT_TRUE(bridge::key_matches("/?k=" + key, key));
  EXPECT_TRUE(bridge::key_matches("/offer?a=1&k=" + key, key));

  EXPECT_EQ(bridge::response("404 Not Found", "text/plain; charset=utf-8", ""),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
  const std::string page = bridge::page();
  EXPECT_EQ(page.back(), '\n');
  for (const char* text : {"Кимур — показ экрана", "Выбрать экран или окно", "Остановить показ", "/offer?k=",
                           "Показ остановлен в Rodara", "sendBeacon", "maxBitrate = 8000000"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
}

TEST(ScreenBridgeRules, StopAndFinishHappenOnce) {
  bridge::stop();
  bridge::stop();
  bridge::StartedSlot started;
  bridge::EndSlot end;
  int ended = 0;
  end.action = [&] { ++ended; };
  bridge::finish(started, end);  // started already: the end is reported
  bridge::finish(started, end);
  EXPECT_EQ(ended, 1);

  auto waiting = std::make_shared<zelt::runtime::Oneshot<std::optional<bridge::Size>>>();
  started.sender = waiting;
  end.action = [&] { ++ended; };
  bridge::finish(started, end);  // no frame came: "not started", no end
  EXPECT_EQ(ended, 1);
  auto answer = asio::co_spawn(zelt::runtime::strand(), waiting->receive(), asio::use_future).get();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, std::nullopt);
}

// The slots of the bridge's connections: a connection without the key
// keeps its slot for its grace, then gives it up to a newer one; keyed
// requests keep theirs.
TEST(ScreenBridgeRules, ANewConnectionTakesOnlyTheSlotOfOneThatHadItsGrace) {
  bridge::Connections connections;
  const auto start = bridge::Clock::now();
  std::vector<std::shared_ptr<bridge::Connection>> taken;
  for (size_t i = 0; i < bridge::kMaxConnections; ++i) {
    taken.push_back(bridge::admit(connections, start + std::chrono::milliseconds(i)));
    ASSERT_TRUE(taken.back());
  }
  // Full of connections still within their grace: no slot for a new one
  // until the oldest has had it.
  const auto soon = start + bridge::kHeadGrace - 1ms;
  EXPECT_EQ(bridge::admit(connections, soon), nullptr);
  EXPECT_FALSE(taken[0]->closed.get());
  // The oldest has had its grace: its slot goes to the new one.
  const auto later = start + bridge::kHeadGrace;
  EXPECT_TRUE(bridge::admit(connections, later));
  EXPECT_TRUE(taken[0]->closed.get());
  EXPECT_FALSE(taken[1]->closed.get());
  // A keyed request keeps its slot; a freed slot is taken at once.
  for (auto& c : taken) c->keyed = true;
  connections.open.back()->keyed = true;
  EXPECT_EQ(bridge::admit(connections, later + 1h), nullptr);
  bridge::release(connections, taken[5]);
  EXPECT_TRUE(bridge::admit(connections, later));
}

// A folder of fake browsers on the search path that note their arguments.
class FakeBrowsers {
 public:
  explicit FakeBrowsers(const std::vector<std::pair<std::string, int>>& programs)
      : m_path("PATH", m_dir.path().c_str()) {
    for (const auto& [name, status] : programs) {
      const fs::path file = m_dir / name;
      // The descriptors are listed first: the test waits for the arguments.
      std::ofstream(file) << "#!/bin/sh\n/bin/ls -l /proc/$$/fd > \"" << (m_dir / (name + ".fds")).string()
                          << "\"\nfor a in \"$@\"; do echo \"$a\"; done > \"" << (m_dir / (name + ".args")).string()
                          << "\"\nexit " << status << "\n";
      fs::permissions(file, fs::perms::owner_all);
    }
  }
  std::optional<std::vector<std::string>> args_of(const std::string& name, std::chrono::milliseconds wait = 5s) {
    return lines_of(name + ".args", wait);
  }
  // The long listing of the descriptors the program was started with.
  std::optional<std::vector<std::string>> fds_of(const std::string& name) { return lines_of(name + ".fds", 5s); }

 private:
  std::optional<std::vector<std::string>> lines_of(const std::string& file_name, std::chrono::milliseconds wait) {
    const fs::path file = m_dir / file_name;
    for (auto waited = 0ms; waited < wait; waited += 20ms) {
      if (fs::exists(file) && fs::file_size(file) > 0) {
        std::ifstream in(file);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  zelt::testing::TempDir m_dir;
  zelt::testing::ScopedEnv m_path;
};

TEST(ScreenBridgeLaunch, FirstBrowserOnThePathElseTheDefaultBrowser) {
  {
    FakeBrowsers browsers({{"google-chrome", 3}, {"chromium", 0}, {"xdg-open", 0}});
    testing::internal::CaptureStderr();
    bridge::open_page("http://127.0.0.1:1/?k=x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[zelt] показ через браузер: окно Chromium\n");
    // The failing browser was tried first, then the next one of the list.
    EXPECT_TRUE(browsers.args_of("google-chrome").has_value());
    EXPECT_EQ(browsers.args_of("chromium"),
              (std::vector<std::string>{"--app=http://127.0.0.1:1/?k=x", "--window-size=440,420"}));
    EXPECT_FALSE(browsers.args_of("xdg-open", 200ms).has_value());
  }
  {
    FakeBrowsers browsers({{"xdg-open", 0}});
    bridge::open_page("http://127.0.0.1:2/?k=y");
    EXPECT_EQ(browsers.args_of("xdg-open"), (std::vector<std::string>{"http://127.0.0.1:2/?k=y"}));
  }
}

// A connection to the bridge with a receive limit of 15 s; -1 when refused.
int connect_local(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One raw HTTP exchange; the empty text when the server closed without an
// answer. The request goes out after the pause, as from a browser that
// opened its connection ahead of the request or is slow to write it.
std::string http_exchange(uint16_t port, const std::string& request, std::chrono::milliseconds pause = 0ms) {
  const int fd = connect_local(port);
  if (fd < 0) return "connect failed";
  std::this_thread::sleep_for(pause);
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A connection that sends one byte of a request and then waits, as a local
// process holding the bridge's connection slots would.
int slow_connection(uint16_t port) {
  const int fd = connect_local(port);
  if (fd >= 0 && ::send(fd, "G", 1, MSG_NOSIGNAL) != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

class ScreenBridgeShare : public ::testing::Test {
 protected:
  void SetUp() override {
    zelt::media::install_engine({"audiotestsrc is-live=true wave=silence", "fakesink"});
    factory = zelt::media::make_factory().value();
    source = factory->create_video_source(1920, 1080, true);
    shared = zelt::testing::spawn_future(bridge::share(factory, source, [this] { ++ended; }));
    auto args = browsers.args_of("chromium");
    ASSERT_TRUE(args && !args->empty());
    url = args->front().substr(std::string("--app=").size());
    port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    key = url.substr(url.find("k=") + 2);
    host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  }
  void TearDown() override {
    bridge::stop();
    if (shared.valid()) shared.wait_for(10s);
  }

  // A local peer plays the page: it loads the page, offers its screen with
  // every candidate inside, posts the offer and applies the answer, then
  // sends frames until the share has started: its size, as the call sees it.
  std::optional<bridge::Size> share_as_the_page() {
    const auto page = http_exchange(port, "GET /?k=" + key + " HTTP/1.1\r\n" + host + "\r\n", page_pause);
    EXPECT_EQ(body_of(page), bridge::page()) << page.substr(0, 200);
    page_peer = factory->create_peer_connection({}, {}).value();
    auto screen = factory->create_video_source(640, 360, true);
    auto track = factory->create_video_track("screen", screen);
    EXPECT_TRUE(page_peer->add_transceiver(track, zelt::media::Direction::SendOnly, {"browser"}).has_value());
    auto offer = zelt::testing::run_sync(page_peer->create_offer());
    if (!offer) return std::nullopt;
    EXPECT_TRUE(zelt::testing::run_sync(page_peer->set_local_description(offer.value())).has_value());
    for (int i = 0; i < 100 && !page_peer->ice_gathering_complete(); ++i) std::this_thread::sleep_for(20ms);
    const std::string sdp = page_peer->local_description()->sdp;
    const auto response = http_exchange(port, "POST /offer?k=" + key + " HTTP/1.1\r\n" + host +
                                             "Content-Type: application/sdp\r\nContent-Length: " +
                                             std::to_string(sdp.size()) + "\r\n\r\n" + sdp,
                                         page_pause);
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/sdp\r\n", 0), 0u) << response;
    auto answer = zelt::media::parse_description(zelt::media::SdpType::Answer, body_of(response));
    if (!answer) return std::nullopt;
    EXPECT_NE(answer.value().sdp.find("a=candidate"), std::string::npos);
    EXPECT_TRUE(zelt::testing::run_sync(page_peer->set_remote_description(answer.value())).has_value());

    std::atomic<bool> pumping{true};
    std::thread pump([&] {
      std::vector<uint8_t> y(640 * 360, 80), u(320 * 180, 100), v(320 * 180, 150);
      while (pumping) {
        zelt::media::PixelBuffer picture;
        picture.format = zelt::media::PixelBuffer::Format::I420;
        picture.width = 640;
        picture.height = 360;
        picture.planes[0] = y.data();
        picture.planes[1] = u.data();
        picture.planes[2] = v.data();
        picture.strides[0] = 640;
        picture.strides[1] = picture.strides[2] = 320;
        screen->push(picture, 0);
        std::this_thread::sleep_for(33ms);
      }
    });
    const bool ready = shared.wait_for(30s) == std::future_status::ready;
    pumping = false;
    pump.join();
    return ready ? shared.get() : std::nullopt;
  }

  FakeBrowsers browsers{{{"chromium", 0}}};
  std::shared_ptr<zelt::media::PeerConnectionFactory> factory;
  std::shared_ptr<zelt::media::VideoSource> source;
  std::future<std::optional<bridge::Size>> shared;
  std::atomic<int> ended{0};
  std::string url, key, host;
  uint16_t port = 0;
  std::shared_ptr<zelt::media::PeerConnection> page_peer;
  std::chrono::milliseconds page_pause{0};  // between the page's connect and its request
};

TEST_F(ScreenBridgeShare, KeyHostAndLimits) {
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/?k=" + key);
  EXPECT_EQ(key.size(), 32u);
  const std::string forbidden =
      bridge::response("403 Forbidden", "text/plain; charset=utf-8", "нет доступа");
  EXPECT_EQ(http_exchange(port, "GET / HTTP/1.1\r\n" + host + "\r\n"), forbidden);
  EXPECT_EQ(http_exchange(port, "GET /?k=00000000000000000000000000000000 HTTP/1.1\r\n" + host + "\r\n"), forbidden);
  EXPECT_EQ(http_exchange(port, "GET /nothing HTTP/1.1\r\n" + host + "\r\n"), forbidden);
  EXPECT_EQ(http_exchange(port, "GET /?k=" + key + " HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n"),
            forbidden);
  EXPECT_EQ(http_exchange(port, "GET /?k=" + key + " HTTP/1.1\r\n\r\n"), forbidden);

  const auto page = http_exchange(port, "GET /?a=1&k=" + key + " HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n", 0), 0u);
  EXPECT_EQ(body_of(page), bridge::page());
  EXPECT_EQ(http_exchange(port, "GET /offer?k=" + key + " HTTP/1.1\r\n" + host + "\r\n"),
            bridge::response("404 Not Found", "text/plain; charset=utf-8", ""));
  // Too long a body, or a head without its end, is closed without an answer.
  EXPECT_EQ(http_exchange(port, "POST /offer?k=" + key + " HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\n\r\n"), "");
  EXPECT_EQ(http_exchange(port, "GET /?k=" + key + " HTTP/1.1\r\nX: " + std::string(70000, 'a')), "");
}

// Connections that hold every slot without sending a whole request do not
// lock the page out: its requests, sent whole, are served beside them,
// and none of them loses its slot for it.
TEST_F(ScreenBridgeShare, SlowConnectionsWithoutTheKeyDoNotLockThePageOut) {
  std::vector<int> slow;
  for (size_t i = 0; i < bridge::kMaxConnections; ++i) {
    slow.push_back(slow_connection(port));
    ASSERT_GE(slow.back(), 0);
  }
  const auto page = http_exchange(port, "GET /?k=" + key + " HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(body_of(page), bridge::page()) << page.substr(0, 200);
  EXPECT_EQ(http_exchange(port, "POST /stop?k=" + key + " HTTP/1.1\r\n" + host + "\r\n"),
            bridge::response("200 OK", "text/plain; charset=utf-8", ""));
  ASSERT_EQ(shared.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(shared.get(), std::nullopt);
  char byte = 0;
  for (const int fd : slow) {
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1) << "a slow connection was closed";
    ::close(fd);
  }
}

// The browser started for the page gets none of the client's descriptors:
// a copy of the listener there would keep taking connections after the
// share has ended.
TEST_F(ScreenBridgeShare, TheBrowserInheritsNoDescriptor) {
  const auto fds = browsers.fds_of("chromium");
  ASSERT_TRUE(fds.has_value());
  for (const auto& line : *fds) EXPECT_EQ(line.find("socket:"), std::string::npos) << line;
  bridge::stop();
  ASSERT_EQ(shared.wait_for(10s), std::future_status::ready);
  // The listener closes a moment after the share has answered.
  std::string refused;
  for (int i = 0; i < 100 && refused != "connect failed"; ++i) {
    refused = http_exchange(port, "GET / HTTP/1.1\r\n" + host + "\r\n");
    if (refused != "connect failed") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(refused, "connect failed");
}

TEST_F(ScreenBridgeShare, OneOfferPerShareAndAStopOnThePageEndsItUnstarted) {
  const std::string garbage = "not a description";
  const auto first = http_exchange(port, "POST /offer?k=" + key + " HTTP/1.1\r\n" + host + "Content-Length: " +
                                        std::to_string(garbage.size()) + "\r\n\r\n" + garbage);
  EXPECT_EQ(first.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << first;
  EXPECT_EQ(body_of(first).rfind("offer: ", 0), 0u) << body_of(first);
  const auto second = http_exchange(port, "POST /offer?k=" + key + " HTTP/1.1\r\n" + host + "Content-Length: " +
                                         std::to_string(garbage.size()) + "\r\n\r\n" + garbage);
  EXPECT_EQ(body_of(second), "показ уже идёт");

  EXPECT_EQ(http_exchange(port, "POST /stop?k=" + key + " HTTP/1.1\r\n" + host + "\r\n"),
            bridge::response("200 OK", "text/plain; charset=utf-8", ""));
  ASSERT_EQ(shared.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(shared.get(), std::nullopt);
  EXPECT_EQ(ended.load(), 0);
}

TEST_F(ScreenBridgeShare, FramesFromTheBrowserReachTheScreenSource) {
  EXPECT_EQ(share_as_the_page(), std::make_optional(bridge::Size{640, 360}));

  // The share ends (the call stops it): the call is told once.
  bridge::stop();
  for (int i = 0; i < 250 && ended.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ended.load(), 1);
  page_peer->close();
}

// Other local processes flooding the bridge without the key: each thread
// keeps its number of connections open, every other thread's with the start
// of a request head and the rest silent, and opens a new one whenever the
// bridge closes one, until the flood ends with the object.
class Flood {
 public:
  Flood(uint16_t port, int threads, size_t held) : m_wanted(threads * static_cast<int>(held)) {
    for (int t = 0; t < threads; ++t) {
      m_threads.emplace_back([this, port, held, partial = t % 2 == 1] {
        std::vector<pollfd> open;
        while (m_flooding) {
          while (open.size() < held) {
            const int fd = connect_local(port);
            if (fd < 0) break;
            constexpr std::string_view kPartialHead = "GET / HTTP/1.1\r\nHost: 127";
            if (partial) (void)::send(fd, kPartialHead.data(), kPartialHead.size(), MSG_NOSIGNAL);
            open.push_back({fd, POLLIN, 0});
            ++m_opened;
          }
          // Waits for the bridge to close some, or for the flood's end.
          if (::poll(open.data(), open.size(), 100) <= 0) continue;
          std::erase_if(open, [](const pollfd& p) {
            if (p.revents == 0) return false;
            ::close(p.fd);
            return true;
          });
        }
        for (const auto& p : open) ::close(p.fd);
      });
    }
  }
  ~Flood() {
    m_flooding = false;
    for (auto& thread : m_threads) thread.join();
  }
  int opened() const { return m_opened.load(); }
  // Whether every thread has opened all its connections (once) within the time.
  bool all_open_within(std::chrono::seconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (opened() < m_wanted && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return opened() >= m_wanted;
  }

 private:
  const int m_wanted;
  std::atomic<bool> m_flooding{true};
  std::atomic<int> m_opened{0};
  std::vector<std::thread> m_threads;
};

// A dozen local processes each hold one connection until the bridge closes
// it, then connect again. The page, slow to write its requests after
// connecting, still gets through and the share starts.
TEST_F(ScreenBridgeShare, AShareStartsUnderAFloodOfNewConnections) {
  Flood flood(port, 12, 1);
  ASSERT_TRUE(flood.all_open_within(60s));
  page_pause = 200ms;
  for (int i = 0; i < 3; ++i) {
    const auto page = http_exchange(port, "GET /?k=" + key + " HTTP/1.1\r\n" + host + "\r\n", page_pause);
    EXPECT_EQ(body_of(page), bridge::page()) << "load " << i << ": " << page.substr(0, 200);
  }
  EXPECT_EQ(share_as_the_page(), std::make_optional(bridge::Size{640, 360}));
  page_peer->close();
}

// Sixteen threads each hold 32 connections at once: far more wait than
// there are slots, and the page's own requests do not wait behind them.
TEST_F(ScreenBridgeShare, ThePageIsServedUnderAFloodOfHeldAndPartialConnections) {
  Flood flood(port, 16, 32);
  ASSERT_TRUE(flood.all_open_within(60s));
  for (const auto pause : {0ms, 200ms}) {
    const auto begun = std::chrono::steady_clock::now();
    const auto page = http_exchange(port, "GET /?k=" + key + " HTTP/1.1\r\n" + host + "\r\n", pause);
    EXPECT_EQ(body_of(page), bridge::page()) << "pause " << pause.count() << " ms: " << page.substr(0, 200);
    std::fprintf(stderr, "[test] the page under the flood (%d connections opened): %lld ms\n", flood.opened(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - begun - pause)
                                            .count()));
  }
  EXPECT_EQ(share_as_the_page(), std::make_optional(bridge::Size{640, 360}));
  page_peer->close();
}

// The browser started for the page ends with the client, and so does what
// the browser started, however the client ends: here it is killed.
TEST(ScreenBridgeLaunch, TheBrowserDoesNotOutliveAKilledClient) {
  if (const auto given = zelt::testing::rerun_value()) {
    // The client: a share whose browser never ends by itself.
    const fs::path folder(*given);
    zelt::testing::ScopedEnv path("PATH", folder.c_str());
    zelt::media::install_engine({"audiotestsrc is-live=true wave=silence", "fakesink"});
    auto factory = zelt::media::make_factory().value();
    auto shared = zelt::testing::spawn_future(bridge::share(factory, factory->create_video_source(640, 360, true), [] {}));
    if (zelt::testing::pid_in(folder / "chromium.pid") < 0) std::_Exit(2);
    ::raise(SIGKILL);
  }
  zelt::testing::TempDir dir;
  zelt::testing::never_ending(dir.path(), "chromium");
  const auto run = zelt::testing::rerun_current_test(dir.path().string(), 120s);
  ASSERT_TRUE(run.status) << run.err;
  EXPECT_EQ(*run.status, 128 + SIGKILL) << run.err;
  for (const char* name : {"chromium.pid", "chromium.grandchild"}) {
    const int pid = zelt::testing::pid_in(dir / name);
    ASSERT_GT(pid, 0) << name << "\n" << run.err;
    EXPECT_TRUE(zelt::testing::gone_soon(pid)) << name;
  }
}

}  // namespace

namespace {

class CountingScreen : public zelt::media::VideoSource {
 public:
  bool is_screencast() const override { return true; }
  void push(const zelt::media::PixelBuffer&, int64_t) override { ++frames; }
  void push(const zelt::media::VideoFrame& frame) override {
    width = frame.buffer->width();
    ++frames;
  }
  std::atomic<int> frames{0};
  std::atomic<uint32_t> width{0};
};

TEST(ScreenBridgeChromium, ThePageSharesATestScreenAndTheStopEndsTheShare) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no Chromium";
  zelt::media::install_engine({"audiotestsrc is-live=true wave=silence", "fakesink"});
  auto factory = zelt::media::make_factory().value();
  auto screen = std::make_shared<CountingScreen>();
  std::atomic<int> ended{0};
  std::string url;
  std::future<std::optional<bridge::Size>> shared;
  {
    // The launch goes to a stand-in that notes the address; the real
    // browser is started headless by the driver below.
    FakeBrowsers browsers({{"chromium", 0}});
    shared = zelt::testing::spawn_future(bridge::share(factory, screen, [&] { ++ended; }));
    auto args = browsers.args_of("chromium");
    ASSERT_TRUE(args && !args->empty());
    url = args->front().substr(std::string("--app=").size());
  }
  // Other local processes hold every connection slot with a byte each: the
  // page's requests still get through.
  std::vector<int> slow;
  const auto port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  for (size_t i = 0; i < bridge::kMaxConnections; ++i) slow.push_back(slow_connection(port));
  zelt::testing::LineChild browser(zelt::testing::system_python(),
                                   {zelt::testing::double_script("browser_share.py"), url});
  auto clicked = browser.read_line(60s);
  ASSERT_TRUE(clicked && clicked->find("clicked") != std::string::npos);
  ASSERT_EQ(shared.wait_for(60s), std::future_status::ready);
  auto size = shared.get();
  ASSERT_TRUE(size.has_value());
  EXPECT_GT(size->first, 0u);
  for (int i = 0; i < 500 && screen->frames.load() < 10; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(screen->frames.load(), 10);
  EXPECT_EQ(screen->width.load(), size->first);

  browser.write_line("status");
  auto status = browser.read_line(10s);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Идёт показ"), std::string::npos) << *status;

  browser.write_line("stop");
  for (int i = 0; i < 500 && ended.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ended.load(), 1);
  browser.write_line("quit");
  browser.finish();
  for (const int fd : slow) ::close(fd);
}

}  // namespace
