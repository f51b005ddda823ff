/*
 * Checks the host override table, the developer variables, the telemetry queue and two platform
 * calls through their public functions. Where a warning matters, stderr is captured around the
 * call and searched for the exact text. The telemetry tests share one queue that lives as long as
 * the process: the throttling test counts growth from the size it finds, so it needs room for five
 * more events below the bound of 300, while the queue test pushes enough to fill it whatever was
 * there before.
 */
#include "dev_env/dev_env.hpp"
#include "resolve/resolve.hpp"
#include "telemetry/telemetry.hpp"

#include "kimur_services.h"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using zelt::testing::ScopedEnv;
using zelt::testing::TempDir;

TEST(Resolve, ParseTable) {
  struct Case {
    const char* text;
    std::map<std::string, std::string> table;
    std::vector<std::string> warned;  // the pieces quoted in warnings
  };
  // Hosts are trimmed and lower-cased, blank pieces between commas are skipped, and the last
  // address given for a host wins. A bad piece is dropped alone: in the fifth case "ok" survives
  // four refused neighbours.
  const Case cases[] = {
      {"a.example=10.1.2.3", {{"a.example", "10.1.2.3"}}, {}},
      {" A.Example = 10.1.2.3 , ,b.example=::1,", {{"a.example", "10.1.2.3"}, {"b.example", "::1"}}, {}},
      {"h=1.1.1.1,h=2.2.2.2", {{"h", "2.2.2.2"}}, {}},
      {"h=fe80::1", {{"h", "fe80::1"}}, {}},
      {"noequals, =1.2.3.4, h=1.2.3.4=5, h2=not-an-ip, ok=127.0.0.1",
       {{"ok", "127.0.0.1"}},
       {"noequals", "=1.2.3.4", "h=1.2.3.4=5", "h2=not-an-ip"}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const auto table = resolve::parse(c.text);
    const auto err = ::testing::internal::GetCapturedStderr();
    std::map<std::string, std::string> got;
    for (const auto& [host, address] : table) got[host] = address.to_string();
    EXPECT_EQ(got, c.table) << c.text;
    for (const auto& piece : c.warned) {
      EXPECT_NE(err.find("[shell] KIMUR_RESOLVE: пропускаем «" + piece + "» (нужно host=ip)"), std::string::npos)
          << c.text << "\n" << err;
    }
    // Blank pieces and a repeated host are accepted silently, so these cases must print no warning
    // at all.
    if (c.warned.empty()) {
      EXPECT_EQ(err.find("пропускаем"), std::string::npos) << err;
    }
  }
}

// A stand-in of an HTTP client builder: records the fixed resolutions.
struct RecordingBuilder {
  // A second call for the same host replaces the first, so the map's size counts distinct hosts.
  void resolve(const std::string& host, const boost::asio::ip::tcp::endpoint& at) { fixed[host] = at; }
  std::map<std::string, boost::asio::ip::tcp::endpoint> fixed;
};

TEST(Resolve, ApplyRegistersEveryEntryOnPort443) {
  RecordingBuilder builder;
  resolve::apply(builder);
  ASSERT_EQ(builder.fixed.size(), resolve::overrides().size());
  // With an empty table the loop below would check nothing and still pass.
  ASSERT_FALSE(builder.fixed.empty());
  for (const auto& [host, endpoint] : builder.fixed) {
    EXPECT_EQ(endpoint.port(), 443);
    EXPECT_EQ(resolve::lookup(host), endpoint);
  }
  EXPECT_EQ(resolve::lookup("unknown.example"), std::nullopt);
}

TEST(DevEnv, PresentVariableIsIgnoredWithAWarningEachTime) {
  ScopedEnv set("KIMUR_ZELT_PROBE", "1");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(dev_env::var("KIMUR_ZELT_PROBE"), std::nullopt);
  EXPECT_EQ(dev_env::var("KIMUR_ZELT_PROBE"), std::nullopt);
  auto err = ::testing::internal::GetCapturedStderr();
  const std::string line = "[shell] KIMUR_ZELT_PROBE игнорируется: в релизной сборке переопределения отключены";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // The search resumes one character past the first match, so only a second copy of the line
  // satisfies it.
  EXPECT_NE(err.find(line, err.find(line) + 1), std::string::npos) << err;

  for (const char* value : {static_cast<const char*>(nullptr), "\xFF\xFE"}) {
    ScopedEnv other("KIMUR_ZELT_RELOGIN", value);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(dev_env::var("KIMUR_ZELT_RELOGIN"), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST(Telemetry, ThrottlePerKey) {
  const auto t0 = steady_clock::now();
  const auto before = telemetry::events().size();
  telemetry::record_throttled_at(t0, "k1", seconds(10), "Сертификат", {{"Found", "1"}, {"Found", "2"}});
  telemetry::record_throttled_at(t0 + seconds(5), "k1", seconds(10), "Сертификат", {});   // throttled
  telemetry::record_throttled_at(t0 + seconds(10), "k1", seconds(10), "Сертификат", {});  // exactly the interval
  // The interval runs from the last recorded event, at 10 s, so 5 s is too soon. The dropped call
  // at 5 s did not restart it, or the one at 10 s would have been dropped too.
  telemetry::record_throttled_at(t0 + seconds(15), "k1", seconds(10), "Сертификат", {});  // throttled again
  telemetry::record_throttled_at(t0 + seconds(15), "k2", seconds(10), "Сертификат", {});  // another key
  // A zero interval never throttles, even at the same instant.
  telemetry::record_throttled_at(t0, "k3", seconds(0), "x", {});
  telemetry::record_throttled_at(t0, "k3", seconds(0), "x", {});
  const auto events = telemetry::events();
  // Two events for k1 (0 s and 10 s), one for k2 and two for k3.
  ASSERT_EQ(events.size() - before, 5u);
  EXPECT_EQ(events[before].props.at("Found"), "2");
  EXPECT_GT(events[before].ts_ms, 0u);
}

TEST(Telemetry, QueueKeepsTheLatest300) {
  const auto t0 = steady_clock::now();
  // Separate keys and a zero interval keep throttling out of the way: 301 events go in, and e0 is
  // the one pushed out.
  for (int i = 0; i < 301; ++i) telemetry::record_throttled_at(t0, "q" + std::to_string(i), seconds(0), "e" + std::to_string(i), {});
  const auto events = telemetry::events();
  ASSERT_EQ(events.size(), 300u);
  EXPECT_EQ(events.front().name, "e1");
  EXPECT_EQ(events.back().name, "e300");
}

TEST(Telemetry, SystemVersionAndMachine) {
  EXPECT_FALSE(telemetry::os_version().empty());
  EXPECT_FALSE(telemetry::machine().empty());
}

TEST(PlatformServices, WarmUpAnswersTrueEveryTime) {
  EXPECT_TRUE(kimur_network_warm_up());
  EXPECT_TRUE(kimur_network_warm_up());
}

}  // namespace
