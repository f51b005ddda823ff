// The client started by the portal (inside its bundle, with its data folder)
// while the portal is not there: it says so once and ends itself.
#include "support/child.hpp"
#include "support/client_binary.hpp"
#include "support/portal_double.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;
using zelt::testing::Child;
using zelt::testing::ChildOptions;
using zelt::testing::Stderr;
using zelt::testing::TempDir;

class EmbeddedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "the client needs a display (run under xvfb-run)";
    std::filesystem::create_directories(m_portal_data);
  }

  ChildOptions options() {
    const auto copy = zelt::testing::bundled_client(m_home.path());
    ChildOptions o;
    // A session bus of its own: on a shared one a second client would only
    // hand its launch to the first one and leave.
    o.program = "/usr/bin/dbus-run-session";
    o.args = {"--", copy.string(), "--kimur-data", m_portal_data.string(), "--background"};
    o.env = zelt::testing::client_env(m_home.path());
    o.env["DISPLAY"] = std::getenv("DISPLAY");
    o.env["KIMUR_SE_STORE"] = "file";
    for (const char* name : {"XAUTHORITY", "GDK_BACKEND"}) {
      if (const char* value = std::getenv(name)) o.env[name] = value;
    }
    o.stderr_to = Stderr::Pipe;
    return o;
  }

  TempDir m_home;
  std::filesystem::path m_portal_data = m_home.path() / "portal";
};

TEST_F(EmbeddedClient, WithoutThePortalItSaysSoOnceAndExitsWithZero) {
  Child client(options());
  const auto status = client.wait(30s);
  ASSERT_TRUE(status.has_value()) << client.stderr_text();
  EXPECT_EQ(*status, 0) << client.stderr_text();
  const auto& err = client.stderr_text();
  const std::string line = "[zelt] нет связи с «Кимуром»: ";
  ASSERT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << err;
  EXPECT_NE(err.find("[zelt] «Кимур» не отвечает — выходим\n"), std::string::npos) << err;
}

TEST_F(EmbeddedClient, GreetsThePortalAndEndsWhenItIsGone) {
  zelt::testing::PortalDouble portal(m_portal_data);
  Child client(options());
  ASSERT_TRUE(portal.wait_until([&] { return !portal.hellos().empty(); }, 30s)) << client.stderr_text();
  EXPECT_EQ(portal.hellos()[0]["token"], "link-token-1");
  // The portal goes away for good: after five failed reconnections the client ends.
  portal.close();
  const auto status = client.wait(30s);
  ASSERT_TRUE(status.has_value()) << client.stderr_text();
  EXPECT_EQ(*status, 0) << client.stderr_text();
  EXPECT_NE(client.stderr_text().find("[zelt] связь с «Кимуром» есть\n"), std::string::npos) << client.stderr_text();
}

}  // namespace
