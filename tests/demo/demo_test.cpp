// The demo as a new user starts it: scripts/demo.sh (which the README's run
// command calls) with this build tree's demo client, under the test's own
// X display. The doubles start, the client signs in through the sign-on
// double by itself, the meetings window lists the doubles' rooms and the
// meetings of the doubles' Exchange calendar, and
// Ctrl-C stops the client and the doubles and leaves nothing behind.
#include "support/child.hpp"
#include "support/client_binary.hpp"
#include "support/double_files.hpp"
#include "support/signon_double.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>

namespace {

using namespace std::chrono_literals;
using zelt::testing::Child;
using zelt::testing::SignOnDouble;
using zelt::testing::ChildOptions;
using zelt::testing::Stderr;
using zelt::testing::TempDir;

const std::filesystem::path kBuild = ZELT_TEST_BINARY_DIR;

// A value of the build's demo settings file ("key=value" lines).
std::string demo_setting(const std::string& key) {
  std::ifstream in(kBuild / "demo/demo.conf");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// Whether something accepts connections on the loopback port.
bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The demo's own folder (the script makes it in TMPDIR), or nothing.
std::optional<std::filesystem::path> demo_folder(const std::filesystem::path& tmp) {
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    if (entry.path().filename().string().rfind("zelt-demo.", 0) == 0) return entry.path();
  }
  return std::nullopt;
}

// The requests to a path that the service double recorded, oldest first.
std::vector<nlohmann::json> recorded(const std::filesystem::path& folder, const std::string& path) {
  std::vector<nlohmann::json> found;
  const auto file = folder / "doubles/record.jsonl";
  if (!std::filesystem::exists(file)) return found;
  for (auto& request : zelt::testing::read_json_lines(file)) {
    if (request.value("path", "") == path) found.push_back(std::move(request));
  }
  return found;
}

class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef ZELT_DEMO_BUILT
    GTEST_SKIP() << "this build tree has no demo client (ZELT_DEMO is off)";
#endif
    m_port = std::stoi(demo_setting("port"));
    ASSERT_FALSE(listening(m_port)) << "port " << m_port << " is taken: is a demo running?";
    std::filesystem::create_directories(m_tmp);
  }

  // scripts/demo.sh with this tree's demo client, on the given X display.
  std::unique_ptr<Child> start(const std::string& display) {
    ChildOptions options;
    options.program = "/bin/bash";
    options.args = {std::string(ZELT_TEST_SOURCE_DIR) + "/scripts/demo.sh", "--build", kBuild.string()};
    options.env = zelt::testing::client_env(m_home.path());
    options.env["TMPDIR"] = m_tmp.string();
    options.env["DISPLAY"] = display;
    for (const char* name : {"XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}) {
      if (const char* value = std::getenv(name)) options.env[name] = value;
    }
    options.stderr_to = Stderr::Pipe;
    return std::make_unique<Child>(options);
  }

  // After the script's end: the doubles are gone, and so is the demo's folder.
  void expect_nothing_left() {
    EXPECT_FALSE(listening(m_port));
    EXPECT_FALSE(demo_folder(m_tmp)) << demo_folder(m_tmp)->string();
  }

  TempDir m_home;
  std::filesystem::path m_tmp = m_home.path() / "tmp";
  int m_port = 0;
};

TEST_F(Demo, SignsInListsTheRoomsAndStopsEverythingOnCtrlC) {
  const char* display = std::getenv("DISPLAY");
  if (!display) GTEST_SKIP() << "no X display (run under xvfb-run)";
  // FIXME: always runs once the meetings page is part of the tree.
  if (!std::filesystem::exists(std::filesystem::path(ZELT_TEST_SOURCE_DIR) / "pages/zelt.html")) {
    GTEST_SKIP() << "waits for the meetings page pages/zelt.html, which sends the list load's \"/ready\"";
  }
  auto demo = start(display);

  // The list load reports what it handed to the meetings page: the doubles'
  // three past meetings and two own rooms, with no error.
  ASSERT_TRUE(demo->wait_for_stderr("[zelt] встречи: 3 недавних, 2 комнат\n", 60s)) << demo->stderr_text();
  const auto folder = demo_folder(m_tmp);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(listening(m_port));

  // Standalone, the calendar comes from the doubles' Exchange endpoint: three
  // of its four items (the all-day one is left out), each with its link, one
  // of them found in its body.
  EXPECT_TRUE(demo->wait_for_stderr("[zelt] календарь: 3 встреч, со ссылкой Zelt 3\n", 60s)) << demo->stderr_text();
  EXPECT_FALSE(recorded(*folder, "/EWS/Exchange.asmx").empty());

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
  expect_nothing_left();
}

TEST_F(Demo, AClientThatCannotStartStopsTheDoubles) {
  // No X server answers on this display, so the client gives up at once,
  // after the doubles have started.
  auto demo = start(":97531");
  const auto status = demo->wait(90s);
  ASSERT_TRUE(status) << demo->stderr_text();
  EXPECT_NE(*status, 0);
  EXPECT_NE(demo->stderr_text().find("вход и медиасервер готовы"), std::string::npos) << demo->stderr_text();
  EXPECT_NE(demo->stderr_text().find("не удалось запустить Zelt"), std::string::npos) << demo->stderr_text();
  expect_nothing_left();
}

}  // namespace
