// The world of the minutes tests: a portal double with the minutes service
// behind it, the client's portal link connected to it, a temporary HOME whose
// data folder holds the recordings, and short pauses for retries and polls.
#pragma once

#include "support/home_dir.hpp"
#include "support/minutes_double.hpp"
#include "support/portal_double.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "zelt/kimur/link.hpp"
#include "zelt/recordings/minutes_api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace zelt::testing {

class MinutesWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    recordings::set_portal_present(true);
    recordings::set_minutes_pauses({5ms, 20ms});
    m_link = kimur::connect({}, m_portal_dir.path(), {std::chrono::milliseconds(10)});
    // The link opens its queue a moment after the hello reaches the double.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto answer = block_on(kimur::request("ping", nlohmann::json::object()));
      if (answer || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(5ms);
    }
  }
  void TearDown() override {
    if (m_link) m_link->stop();
  }

  TempHome m_home;
  TempDir m_portal_dir;
  PortalDouble m_portal{m_portal_dir.path()};
  MinutesDouble m_minutes{m_portal};
  std::shared_ptr<kimur::Link> m_link;
};

}  // namespace zelt::testing
