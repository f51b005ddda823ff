// The login window in a real GTK shell with a real web view (run under
// Xvfb): the sign-on double's page signs the user in and redirects to the
// redirect address; the window's navigation hook catches it, the window goes
// away and the sign-on finishes. The web view trusts the test's certificate
// authority only inside a mount namespace of this test's own, where the
// system's certificate bundle carries it too.
#include "shell/gtk_shell.hpp"
#include "support/main_loop.hpp"
#include "support/run_sync.hpp"
#include "support/sign_in_world.hpp"
#include "support/test_shell.hpp"
#include "zelt/api/signon.hpp"
#include "zelt/login/login.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

namespace zelt {
namespace {

using namespace std::chrono_literals;
using testing::SignInWorld;

constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kPkiVariable = "ZELT_TEST_LOGIN_PKI";
constexpr int kNoNamespace = 77;

using zelt::testing::pump_until;

// Runs the current test again in a child process that sees the system's
// certificate bundle with the test's authority added. Answers the child's
// exit status, or kNoNamespace when this machine allows no such namespace.
int rerun_trusting(const std::filesystem::path& pki) {
  const auto bundle = pki / "bundle.pem";
  testing::write_file(bundle, testing::read_file(kBundle) + "\n" + testing::read_file(pki / "ca.pem"));
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string variable = std::string(kPkiVariable) + "=" + pki.string();
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(variable);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()), nullptr};

  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(bundle.c_str(), kBundle, nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(kNoNamespace);
    }
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class LoginWindow : public ::testing::Test {
 protected:
  // True in the child that runs the scenario; the parent only waits for it.
  bool inside() {
    if (!std::getenv("DISPLAY")) {
      m_skip = "no X display (run under xvfb-run)";
      return false;
    }
    if (const char* pki = std::getenv(kPkiVariable)) {
      m_world = std::make_unique<SignInWorld>(std::filesystem::path(pki));
      return true;
    }
    testing::TempDir pki;
    SignInWorld::write_pki(pki.path());
    const int status = rerun_trusting(pki.path());
    if (status == kNoNamespace) {
      m_skip = "no mount namespace for the test's certificate authority";
    } else {
      EXPECT_EQ(status, 0) << "the scenario failed in its own process (its output is above)";
    }
    return false;
  }

  // Runs the shell with the scenario as its start-up hook.
  void run_shell(std::function<void(shell::App&)> scenario) {
    testing::ScopedEnv cache("XDG_CACHE_HOME", (m_world->home() / "cache").c_str());
    const auto status =
        testing::run_shell_scenario({}, testing::test_shell_settings("ru.kimur.zelt.logintest", "Zelt"), scenario);
    ASSERT_TRUE(status) << status.error();
  }

  // Signs in on the runtime while the main loop runs.
  result<api::ZeltApi> sign_in(shell::App& app, const std::function<void()>& meanwhile = {}) {
    auto done = testing::spawn_future(logged_in(app, m_world->origin()));
    bool acted = false;
    const bool ended = pump_until([&] {
      if (!acted && meanwhile && app.has_window(kLoginLabel)) {
        acted = true;
        meanwhile();
      }
      return done.wait_for(0s) == std::future_status::ready;
    });
    if (!ended) return fail("the sign-in did not end");
    return done.get();
  }

  std::unique_ptr<SignInWorld> m_world;
  std::string m_skip;
};

TEST_F(LoginWindow, SignOnPageRedirectIsCaughtAndSignsIn) {
  if (!inside()) {
    if (!m_skip.empty()) GTEST_SKIP() << m_skip;
    return;
  }
  // The page of the sign-on signs in by itself, as a user who types fast.
  m_world->service().script({{"auto_login", true}});
  run_shell([&](shell::App& app) {
    ::testing::internal::CaptureStderr();
    const auto api = sign_in(app);
    const auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(api) << api.error() << "\n" << err;
    EXPECT_TRUE(testing::run_sync(api::validate(api.value())));
    // The window went away once the redirect was caught.
    EXPECT_TRUE(pump_until([&] { return !app.has_window(kLoginLabel); }, 10s));
    // The browser never went to the redirect address itself: the service
    // saw only the client's own callback request.
    for (const auto& r : m_world->service().service_requests("/navri/callback")) ADD_FAILURE() << r.dump();
    const auto pages = m_world->service().sign_on_requests();
    ASSERT_GE(pages.size(), 2u);
    EXPECT_EQ(pages[0]["path"], "/auth");
    EXPECT_EQ(testing::SignOnDouble::header(pages[0], "User-Agent"), api::kBrowserUserAgent);
    EXPECT_EQ(pages[1]["path"], "/login");
    EXPECT_TRUE(m_world->saved_plaintext());
  });
}

TEST_F(LoginWindow, ClosedByTheUser) {
  if (!inside()) {
    if (!m_skip.empty()) GTEST_SKIP() << m_skip;
    return;
  }
  run_shell([&](shell::App& app) {
    // The user waits for the sign-on's page, then closes the window.
    const auto api = sign_in(app, [&] {
      EXPECT_TRUE(pump_until([&] { return !m_world->service().sign_on_requests("/auth").empty(); }, 30s));
      app.close_window(kLoginLabel);
    });
    ASSERT_FALSE(api);
    EXPECT_EQ(api.error(), "окно входа закрыто");
    EXPECT_TRUE(m_world->service().sign_on_requests("/login").empty());
    EXPECT_FALSE(std::filesystem::exists(m_world->session_file()));
  });
}

}  // namespace
}  // namespace zelt
