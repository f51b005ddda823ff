// The demo as a new user starts it: scripts/demo.sh (which the README's run
// command calls) with this build tree's demo client, under the test's own
// X display. The doubles start, the client signs in through the sign-on
// double by itself, the meetings window lists the doubles' rooms and the
// meetings of the doubles' Exchange calendar, a call records every
// participant's speech under their name, the meeting history agrees with the
// calendar, the demo's data outlives the run (a kept session signs in without
// the sign-in window at the next start), and Ctrl-C stops the client and the
// doubles and leaves nothing behind, not even a session bus.
// Each run takes a free port of its own (--port 0), so these tests run
// beside each other and beside a demo on the built-in port.
#include "base/build_info.hpp"
#include "base/process.hpp"
#include "ews_messages.hpp"
#include "http/http.hpp"
#include "keychain_tls/tls_config.hpp"
#include "local_audio/local_audio.hpp"
#include "support/child.hpp"
#include "support/client_binary.hpp"
#include "support/double_files.hpp"
#include "support/private_display.hpp"
#include "support/run_sync.hpp"
#include "support/signon_double.hpp"
#include "support/temp_dir.hpp"
#include "trust/trust.hpp"
#include "zelt/recordings/cipher.hpp"
#include "zelt/recordings/listing.hpp"
#include "zelt/recordings/mix.hpp"
#include "zelt/recordings/store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zelt::testing::Child;
using zelt::testing::ChildOptions;
using zelt::testing::SignOnDouble;
using zelt::testing::Stderr;
using zelt::testing::TempDir;
namespace fs = std::filesystem;

const fs::path kBuild = ZELT_TEST_BINARY_DIR;

// A value of the build's demo settings file ("key=value" lines).
std::string demo_setting(const std::string& key) {
  std::ifstream in(kBuild / "demo/demo.conf");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Whether something accepts connections on the loopback port.
bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = loopback(port);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Listens on the loopback port while it lives, as a demo running on the
// built-in port does; when something listens there already, that one stands
// in for it.
class PortTaken {
 public:
  explicit PortTaken(int port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const auto address = loopback(port);
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 4) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~PortTaken() {
    if (m_fd != -1) ::close(m_fd);
  }
  PortTaken(const PortTaken&) = delete;
  PortTaken& operator=(const PortTaken&) = delete;

 private:
  int m_fd;
};

// The demo's own folder (the script makes it in TMPDIR), or nothing.
std::optional<fs::path> demo_folder(const fs::path& tmp) {
  for (const auto& entry : fs::directory_iterator(tmp)) {
    if (entry.path().filename().string().rfind("zelt-demo.", 0) == 0) return entry.path();
  }
  return std::nullopt;
}

// The requests to a path that the service double recorded, oldest first.
std::vector<json> recorded(const fs::path& folder, const std::string& path) {
  std::vector<json> found;
  const auto file = folder / "doubles/record.jsonl";
  if (!fs::exists(file)) return found;
  for (auto& request : zelt::testing::read_json_lines(file)) {
    if (request.value("path", "") == path) found.push_back(std::move(request));
  }
  return found;
}

// The recording folders in a demo home.
std::vector<fs::path> recordings_in(const fs::path& home) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home / zelt::build::kBundleId / "zelt-calls", ec)) {
    if (entry.path().filename().string().rfind("call-", 0) == 0) found.push_back(entry.path());
  }
  return found;
}

// One lane of the recordings window's score as it stands once the mix is
// known: a track, the participant it belongs to, and its speech.
struct Lane {
  std::string name;
  json participant_id;
  size_t stretches = 0;
};

// The lanes of a recording: every track with the participant "meeting.json"
// lists for it and the stretches the mix finds in it; nothing while the
// recording cannot be read or mixed yet.
std::optional<std::vector<Lane>> lanes_of(const fs::path& folder) {
  const json meta = zelt::recordings::read_meta(folder);
  const json tracks = zelt::recordings::tracks(folder, meta);
  auto mixed = zelt::recordings::mix(folder, meta);
  if (!mixed || mixed.value().speech.size() != tracks.size()) return std::nullopt;
  std::vector<Lane> lanes;
  for (size_t i = 0; i < tracks.size(); ++i) {
    lanes.push_back({tracks[i].value("name", ""), tracks[i]["participantId"], mixed.value().speech[i]["speech"].size()});
  }
  return lanes;
}

// What a lane list says, for failure messages.
std::string describe(const std::optional<std::vector<Lane>>& lanes) {
  if (!lanes) return "no mix yet";
  std::string out;
  for (const auto& lane : *lanes) {
    out += lane.name + " (" + lane.participant_id.dump() + "): " + std::to_string(lane.stretches) + " stretches; ";
  }
  return out;
}

// The names of the participants "meeting.json" lists for the window.
std::set<std::string> people_of(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& person : zelt::recordings::people(zelt::recordings::read_meta(folder))) {
    names.insert(person.value("name", ""));
  }
  return names;
}

// The processes of this user whose environment holds the line, each as its
// pid and command line.
std::vector<std::string> processes_with(const std::string& line) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    bool holds = false;
    for (std::string item; !holds && std::getline(environ, item, '\0');) holds = item == line;
    if (!holds) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::replace(command.begin(), command.end(), '\0', ' ');
    found.push_back(pid + " " + command);
  }
  return found;
}

// An HTTPS client that reaches the demo's doubles as the demo client does:
// the service's name on loopback, trusting the build's demo authority.
zelt::http::Client demo_http() {
  trust::add_test_anchors(kBuild / "demo/pki/ca.pem");
  zelt::http::ClientBuilder builder;
  builder.tls(hls::tls_config(false).value());
  builder.resolve("zelt-stand.kimur.ru", {boost::asio::ip::make_address("127.0.0.1"), 443});
  return builder.build().value();
}

// xdotool against the test's display, given at most 20 s; its output, or
// nothing when it could not start.
std::optional<std::string> xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> limited = {"20", "/usr/bin/xdotool"};
  limited.insert(limited.end(), args.begin(), args.end());
  return zelt::process::output("/usr/bin/timeout", limited);
}

// The first visible window with exactly this title, looked for during 30 s
// (a search fails now and then when a window goes away while it runs).
std::optional<std::string> window_named(const std::string& title) {
  for (int i = 0; i < 60; ++i) {
    const auto found = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
    if (found && !found->empty()) return found->substr(0, found->find('\n'));
    std::this_thread::sleep_for(500ms);
  }
  return std::nullopt;
}

class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef ZELT_DEMO_BUILT
    GTEST_SKIP() << "this build tree has no demo client (ZELT_DEMO is off)";
#endif
    fs::create_directories(m_tmp);
  }

  // scripts/demo.sh with this tree's demo client on a free port, with the
  // demo's home in this test's folder, on the given X display. The script
  // starts a session bus and, with no sound server in the test's
  // environment, a PulseAudio of its own.
  std::unique_ptr<Child> start(const std::string& display, std::vector<std::string> extra = {}) {
    ChildOptions options;
    options.program = "/bin/bash";
    options.args = {std::string(ZELT_TEST_SOURCE_DIR) + "/scripts/demo.sh", "--build", kBuild.string(),
                    "--home", m_demo_home.string(), "--port", "0"};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.env = zelt::testing::client_env(m_home.path());
    options.env["TMPDIR"] = m_tmp.string();
    options.env["DISPLAY"] = display;
    if (const char* value = std::getenv("XAUTHORITY")) options.env["XAUTHORITY"] = value;
    options.stderr_to = Stderr::Pipe;
    return std::make_unique<Child>(options);
  }

  // Waits until the doubles are up; answers the port they took.
  int started(Child& demo) {
    const std::string said = "демо: сервис Zelt на https://zelt-stand.kimur.ru:";
    if (!demo.wait_for_stderr(" (127.0.0.1), вход и медиасервер готовы", 60s)) return 0;
    const auto& text = demo.stderr_text();
    const auto at = text.find(said);
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + said.size());
  }

  // After the script's end: the doubles are gone, and so is the run's folder
  // and every process the run started (the client's web processes, the
  // sound server, a session bus and whatever would start one of its own),
  // all of which carry the run's TMPDIR. What the script stopped is given a
  // moment to go.
  void expect_nothing_left(int port) {
    EXPECT_FALSE(listening(port));
    EXPECT_FALSE(demo_folder(m_tmp)) << demo_folder(m_tmp)->string();
    const std::string marker = "TMPDIR=" + m_tmp.string();
    auto left = processes_with(marker);
    for (auto until = std::chrono::steady_clock::now() + 15s; !left.empty() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
      left = processes_with(marker);
    }
    for (const auto& process : left) ADD_FAILURE() << "left running: " << process;
    // What was left is ended here, so that it does not outlive the test.
    for (const auto& process : left) ::kill(std::stoi(process), SIGKILL);
  }

  // The requests of the service double's API, asked as the client asks
  // them, with a token the doubles keep for the session in the demo's home.
  json service_answer(const zelt::http::Client& client, int port, const std::string& path) {
    std::ifstream kept(m_demo_home / ".zelt-demo-tokens.json");
    const json tokens = json::parse(kept, nullptr, false);
    if (!tokens.is_object() || !tokens.contains("issued") || tokens["issued"].empty()) {
      ADD_FAILURE() << "no token kept in the demo's home";
      return nullptr;
    }
    zelt::http::Request request;
    request.url = "https://zelt-stand.kimur.ru:" + std::to_string(port) + path;
    request.header("Authorization", "Bearer " + tokens["issued"][0].get<std::string>());
    const auto answer = zelt::testing::run_sync(client.send(request));
    if (!answer || answer.value().status != 200) {
      ADD_FAILURE() << path << ": " << (answer ? std::to_string(answer.value().status) : answer.error());
      return nullptr;
    }
    return json::parse(answer.value().body, nullptr, false);
  }

  // The day's meetings of the doubles' Exchange endpoint, read as the
  // calendar reader reads them.
  static std::vector<kimur::calendar::Meeting> calendar_answer(const zelt::http::Client& client, int port) {
    const double now = static_cast<double>(std::time(nullptr));
    zelt::http::Request request{"POST", "https://zelt-stand.kimur.ru:" + std::to_string(port) + "/EWS/Exchange.asmx",
                                {{"Content-Type", "text/xml; charset=utf-8"}},
                                kimur::calendar::find_item_request(now - 86400, now + 86400)};
    const auto answer = zelt::testing::run_sync(client.send(request));
    if (!answer) {
      ADD_FAILURE() << answer.error();
      return {};
    }
    auto reply = kimur::calendar::read_find_item(answer.value().body);
    if (!reply) {
      ADD_FAILURE() << answer.value().body;
      return {};
    }
    return kimur::calendar::list_meetings(reply->meetings);
  }

  TempDir m_home;
  fs::path m_tmp = m_home.path() / "tmp";
  fs::path m_demo_home = m_home.path() / "demo-home";
};

TEST_F(Demo, SignsInListsTheRoomsAndStopsEverythingOnCtrlC) {
  const char* display = std::getenv("DISPLAY");
  if (!display) GTEST_SKIP() << "no X display (run under xvfb-run)";
  // Another demo on the built-in port does not disturb this one.
  PortTaken built_in(std::stoi(demo_setting("port")));
  auto demo = start(display);
  const int port = started(*demo);
  ASSERT_GT(port, 0) << demo->stderr_text();

  // The list load reports what it handed to the meetings page: the doubles'
  // three past meetings and two own rooms, with no error.
  ASSERT_TRUE(demo->wait_for_stderr("[zelt] встречи: 3 недавних, 2 комнат\n", 60s)) << demo->stderr_text();
  const auto folder = demo_folder(m_tmp);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(listening(port));

  // Standalone, the calendar comes from the doubles' Exchange endpoint: three
  // of its four items (the all-day one is left out), each with its link, one
  // of them found in its body.
  EXPECT_TRUE(demo->wait_for_stderr("[zelt] календарь: 3 встреч, со ссылкой Zelt 3\n", 60s)) << demo->stderr_text();
  EXPECT_FALSE(recorded(*folder, "/EWS/Exchange.asmx").empty());

  // The meeting history agrees with the calendar: the stand-up that the
  // calendar shows running is the one the history shows running, from the
  // same start, which does not move from one answer to the next; a meeting
  // the history shows ended is the calendar's own that has ended, or one of
  // an earlier day.
  {
    const auto client = demo_http();
    const json history = service_answer(client, port, "/meeting-history?offset=0&limit=50");
    const auto calendar = calendar_answer(client, port);
    ASSERT_TRUE(history.is_object() && history["meetings"].is_array()) << history.dump();
    EXPECT_EQ(service_answer(client, port, "/meeting-history?offset=0&limit=50"), history);
    const int64_t now = static_cast<int64_t>(std::time(nullptr)) * 1000;
    constexpr int64_t kHalfDay = 12 * 3600 * 1000;
    size_t running = 0;
    for (const auto& meeting : history["meetings"]) {
      const std::string title = meeting.value("meetingTitle", "");
      const auto entry = std::find_if(calendar.begin(), calendar.end(), [&](const auto& m) { return m.subject == title; });
      if (entry == calendar.end()) continue;
      const int64_t from = *entry->start * 1000, to = *entry->end * 1000;
      const int64_t started = meeting["meetingStartedAt"];
      if (meeting["meetingStoppedAt"].is_null()) {
        ++running;
        EXPECT_EQ(started, from) << title;
        EXPECT_TRUE(from <= now && now < to) << title << " runs in the history but not in the calendar";
      } else if (started == from) {
        EXPECT_EQ(meeting["meetingStoppedAt"].get<int64_t>(), to) << title;
      } else {
        EXPECT_LE(meeting["meetingStoppedAt"].get<int64_t>(), from - kHalfDay) << title << " of the same day as the calendar's";
      }
    }
    EXPECT_EQ(running, 1u) << history.dump();
  }

  // The sign-on went through the sign-on double's own pages, and the user's
  // information was asked for with the token it issued.
  EXPECT_FALSE(recorded(*folder, "/auth/navri/callback").empty());
  const auto user_info = recorded(*folder, "/user/info");
  ASSERT_FALSE(user_info.empty()) << demo->stderr_text();
  EXPECT_EQ(SignOnDouble::header(user_info.back(), "Authorization").rfind("Bearer eyJ", 0), 0u)
      << user_info.back().dump();
  EXPECT_EQ(SignOnDouble::header(user_info.back(), "X-Zelt-AuthType"), "navri");

  // Ctrl-C: the script ends, and with it the client and the doubles.
  ASSERT_EQ(::kill(demo->pid(), SIGINT), 0);
  const auto status = demo->wait(30s);
  ASSERT_TRUE(status) << demo->stderr_text();
  EXPECT_EQ(*status, 130);
  expect_nothing_left(port);
  EXPECT_TRUE(fs::exists(m_demo_home / ".zelt-demo-home"));
}

// The session the client keeps in the demo's home signs in at the next
// start without the sign-in window: the doubles keep the tokens they issued
// there too.
TEST_F(Demo, AKeptSessionSignsInWithoutTheSignInWindow) {
  const char* display = std::getenv("DISPLAY");
  if (!display) GTEST_SKIP() << "no X display (run under xvfb-run)";
  const std::string listed = "[zelt] встречи: 3 недавних, 2 комнат\n";
  auto first = start(display);
  const int first_port = started(*first);
  ASSERT_GT(first_port, 0) << first->stderr_text();
  ASSERT_TRUE(first->wait_for_stderr(listed, 60s)) << first->stderr_text();
  // Nothing was kept yet: the first run signs in through the window.
  EXPECT_FALSE(recorded(*demo_folder(m_tmp), "/auth/navri/authentication-flow").empty());
  ASSERT_EQ(::kill(first->pid(), SIGINT), 0);
  ASSERT_TRUE(first->wait(30s)) << first->stderr_text();
  expect_nothing_left(first_port);

  auto second = start(display);
  const int second_port = started(*second);
  ASSERT_GT(second_port, 0) << second->stderr_text();
  ASSERT_TRUE(second->wait_for_stderr(listed, 60s)) << second->stderr_text();
  const auto folder = demo_folder(m_tmp);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(recorded(*folder, "/auth/navri/authentication-flow").empty()) << second->stderr_text();
  EXPECT_NE(second->stderr_text().find("[zelt] сохранённая сессия: есть\n"), std::string::npos) << second->stderr_text();
  EXPECT_EQ(second->stderr_text().find("открываем окно"), std::string::npos) << second->stderr_text();
  ASSERT_EQ(::kill(second->pid(), SIGINT), 0);
  ASSERT_TRUE(second->wait(30s)) << second->stderr_text();
  expect_nothing_left(second_port);
}

TEST_F(Demo, AClientThatCannotStartStopsTheDoubles) {
  // No X server answers on this display, so the client gives up at once,
  // after the doubles have started.
  auto demo = start(":97531");
  const int port = started(*demo);
  const auto status = demo->wait(90s);
  ASSERT_TRUE(status) << demo->stderr_text();
  EXPECT_NE(*status, 0);
  EXPECT_GT(port, 0) << demo->stderr_text();
  EXPECT_NE(demo->stderr_text().find("не удалось запустить Zelt"), std::string::npos) << demo->stderr_text();
  expect_nothing_left(port);
}

TEST_F(Demo, FreshRemovesOnlyAFolderTheDemoMade) {
  // A folder that held something already serves as the demo's home but is
  // not taken for one of the demo's own (the client cannot start here)...
  fs::create_directories(m_demo_home);
  std::ofstream(m_demo_home / "notes.txt") << "mine";
  auto used = start(":97531");
  ASSERT_TRUE(used->wait(90s)) << used->stderr_text();
  EXPECT_FALSE(fs::exists(m_demo_home / ".zelt-demo-home"));

  // ...so --fresh refuses to remove it.
  auto fresh = start(":97531", {"--fresh"});
  const auto status = fresh->wait(30s);
  ASSERT_TRUE(status) << fresh->stderr_text();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(fresh->stderr_text().find("не папка демо"), std::string::npos) << fresh->stderr_text();
  EXPECT_TRUE(fs::exists(m_demo_home / "notes.txt"));

  // A home the demo made starts from nothing with --fresh.
  fs::remove_all(m_demo_home);
  auto made = start(":97531");
  ASSERT_TRUE(made->wait(90s)) << made->stderr_text();
  ASSERT_TRUE(fs::exists(m_demo_home / ".zelt-demo-home"));
  std::ofstream(m_demo_home / "left.txt") << "old";
  auto again = start(":97531", {"--fresh"});
  ASSERT_TRUE(again->wait(90s)) << again->stderr_text();
  EXPECT_FALSE(fs::exists(m_demo_home / "left.txt"));
  EXPECT_TRUE(fs::exists(m_demo_home / ".zelt-demo-home"));
}

// A new user's first call: join a room of the meetings window by its link,
// turn the microphone on, listen to the participants talk in turns, stop. The recording names one
// lane per participant (the remote ones and the user, whose simulated
// microphone speaks the user's lines), each with stretches of speech; the
// next run of the demo keeps it, with the key that opens it.
TEST_F(Demo, RecordsEveryParticipantUnderTheirNameAndKeepsTheRecordingForTheNextRun) {
  auto& screen = zelt::testing::private_display();
  if (auto failed = screen.start()) GTEST_SKIP() << "no private display: " << *failed;
  auto demo = start(screen.name());
  const int port = started(*demo);
  ASSERT_GT(port, 0) << demo->stderr_text();
  ASSERT_TRUE(demo->wait_for_stderr("[zelt] встречи: 3 недавних, 2 комнат\n", 60s)) << demo->stderr_text();

  // The meeting link goes into the link field at the top of the meetings
  // window, and Enter joins the stand-up.
  const auto window = window_named("Встречи Zelt");
  ASSERT_TRUE(window);
  const std::string id = *window;
  ASSERT_TRUE(xdotool({"windowactivate", "--sync", id}));
  ASSERT_TRUE(xdotool({"mousemove", "--window", id, "200", "117", "click", "1"}));
  ASSERT_TRUE(xdotool({"type", "--delay", "20", "zelt://join?id=demo-planerka"}));
  ASSERT_TRUE(xdotool({"key", "Return"}));
  ASSERT_TRUE(demo->wait_for_stderr("[zelt] звонок: В встрече", 60s)) << demo->stderr_text();

  // A call starts with the microphone off; once it is published, its button
  // (the first of the call window's bottom bar) turns it on.
  ASSERT_TRUE(demo->wait_for_stderr("[zelt] микрофон опубликован", 30s)) << demo->stderr_text();
  const auto call = window_named("Планёрка");
  ASSERT_TRUE(call);
  const std::string call_id = *call;
  const auto geometry = xdotool({"getwindowgeometry", "--shell", call_id});
  ASSERT_TRUE(geometry);
  const auto height_at = geometry->find("HEIGHT=");
  ASSERT_NE(height_at, std::string::npos) << *geometry;
  const int height = std::atoi(geometry->c_str() + height_at + 7);
  // The call page may still be loading when the call is on: a click that
  // changed nothing is made again.
  const auto said = [&](const std::string& text) {
    size_t n = 0;
    const auto& err = demo->stderr_text();
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  };
  const std::string on = "[zelt] микрофон включён", off = "[zelt] микрофон выключен";
  for (int click = 0; click < 20 && said(on) <= said(off); ++click) {
    const size_t before = said(on) + said(off);
    ASSERT_TRUE(xdotool({"mousemove", "--window", call_id, "29", std::to_string(height - 30), "click", "1"}));
    for (int i = 0; i < 30 && said(on) + said(off) == before; ++i) demo->wait(100ms);
  }
  ASSERT_GT(said(on), said(off)) << demo->stderr_text();

  // The recording is read as the recordings window reads it, with the key
  // the client made in the demo's home, until every lane has speech.
  ::setenv("KIMUR_SE_STORE", "file", 1);
  ::setenv("XDG_DATA_HOME", m_demo_home.c_str(), 1);
  const auto store = local_audio::LocalAudio::create(m_demo_home / zelt::build::kBundleId);
  ASSERT_TRUE(fs::exists(store->key_file()));
  ASSERT_TRUE(store->prepare());
  zelt::recordings::set_cipher(store);
  const std::set<std::string> everyone = {"Анна Демидова", "Игорь Петров", "Мария Соколова"};
  std::optional<std::vector<Lane>> lanes;
  const auto all_speak = [&] {
    if (!lanes || lanes->size() != everyone.size()) return false;
    std::set<std::string> named;
    for (const auto& lane : *lanes) {
      if (!lane.participant_id.is_string() || lane.stretches == 0) return false;
      named.insert(lane.name);
    }
    return named == everyone;
  };
  std::vector<fs::path> folders;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    folders = recordings_in(m_demo_home);
    if (folders.size() == 1) lanes = lanes_of(folders.front());
    if (all_speak()) break;
    ASSERT_FALSE(demo->wait(1s)) << demo->stderr_text();  // reads the client's output meanwhile
  }
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(all_speak()) << describe(lanes) << demo->stderr_text();
  EXPECT_EQ(people_of(folders.front()), everyone);

  // The media double's video encoders say nothing of the hardware encoders
  // they did not find.
  for (const char* noise : {"not found", "h264_omx", "libx264"}) {
    EXPECT_EQ(demo->stderr_text().find(noise), std::string::npos) << noise << "\n" << demo->stderr_text();
  }

  ASSERT_EQ(::kill(demo->pid(), SIGINT), 0);
  ASSERT_TRUE(demo->wait(30s)) << demo->stderr_text();
  expect_nothing_left(port);

  // The next run starts with the same home: the same key, the recording
  // still there and readable.
  std::ifstream key_file(store->key_file(), std::ios::binary);
  const std::string key((std::istreambuf_iterator<char>(key_file)), std::istreambuf_iterator<char>());
  auto again = start(screen.name());
  ASSERT_GT(started(*again), 0) << again->stderr_text();
  ASSERT_TRUE(again->wait_for_stderr("[zelt] встречи: 3 недавних, 2 комнат\n", 60s)) << again->stderr_text();
  ASSERT_EQ(::kill(again->pid(), SIGINT), 0);
  ASSERT_TRUE(again->wait(30s)) << again->stderr_text();
  std::ifstream key_after(store->key_file(), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(key_after)), std::istreambuf_iterator<char>()), key);
  ASSERT_EQ(recordings_in(m_demo_home), folders);
  lanes = lanes_of(folders.front());
  EXPECT_TRUE(all_speak()) << describe(lanes);
}

}  // namespace
