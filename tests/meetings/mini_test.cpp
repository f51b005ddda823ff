// Mini mode: its geometry as pure functions, and the window requests of
// entering, leaving, resizing and the visibility watch against a recording shell.
#include "support/call_world.hpp"
#include "support/join_world.hpp"
#include "zelt/meetings/join.hpp"
#include "zelt/meetings/mini.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zelt::testing::eventually;
using zelt::testing::JoinWorld;
namespace meetings = zelt::meetings;
namespace g = zelt::meetings::mini_geometry;
using Ops = std::vector<std::string>;

TEST(MiniGeometry, CornerOfTheMonitor) {
  struct Case {
    g::Rect monitor;
    double scale;
    g::Point expected;
  };
  const std::vector<Case> cases = {
      {{0, 0, 3024, 1964}, 2, {2232, 1412}},
      {{0, 0, 1280, 800}, 1, {1280 - 396, 800 - 276}},
      {{100, 50, 2000, 1000}, 1.25, {100 + 2000 - 495, 50 + 1000 - (325 + 20)}},
      {{-1920, 0, 1920, 1080}, 1, {-396, 1080 - 276}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(g::corner(c.monitor, c.scale), c.expected) << c.scale;
  }
}

TEST(MiniGeometry, Resize) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    g::Rect window, monitor;
    double scale, w, h;
    std::optional<g::Rect> expected;
  };
  const g::Rect monitor{0, 0, 3024, 1964};
  const g::Rect mini{2232, 1412, 760, 520};
  const std::vector<Case> cases = {
      {"below the minimum at scale 2", mini, monitor, 2, 150, 150, g::Rect{2592, 1572, 400, 360}},
      {"the same size", mini, monitor, 2, 380, 260, std::nullopt},
      {"wider than the monitor", mini, monitor, 2, 5000, 260, g::Rect{0, 1412, 3024, 520}},
      {"not numbers count as the minimum", mini, monitor, 2, nan, inf, g::Rect{2592, 1572, 400, 360}},
      {"huge", mini, monitor, 2, 1e300, 1e300, g::Rect{0, 0, 3024, 1964}},
      {"kept inside on the left", g::Rect{10, 10, 200, 180}, g::Rect{0, 0, 1000, 800}, 1, 400, 180,
       g::Rect{0, 10, 400, 180}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(g::resized(c.window, c.monitor, c.scale, c.w, c.h), c.expected) << c.name;
  }
}

struct MiniWorld : JoinWorld {
  MiniWorld() {
    app.add_window("zelt-call");
    app.frames["zelt-call"] = {100, 80, 1040, 740};
    app.monitors["zelt-call"] = {{0, 0, 3024, 1964}, 2};
  }
};

TEST(Mini, EnterTwiceKeepsTheFirstFrameAndLeavingRestoresIt) {
  MiniWorld w;
  meetings::set_mini(w.app, true);
  EXPECT_TRUE(meetings::in_mini());
  EXPECT_EQ(w.app.ops_of("zelt-call"), (Ops{"min 200x180", "size 380x260 logical", "move 2232 1412", "above on",
                                             "workspaces on"}));
  EXPECT_EQ(w.app.frames["zelt-call"], (zelt::shell::Frame{2232, 1412, 760, 520}));
  meetings::set_mini(w.app, true);
  EXPECT_EQ(w.app.frames["zelt-call"], (zelt::shell::Frame{2232, 1412, 760, 520}));

  meetings::resize_mini(w.app, 150, 150);
  EXPECT_EQ(w.app.frames["zelt-call"], (zelt::shell::Frame{2592, 1572, 400, 360}));

  w.app.window_ops.clear();
  meetings::set_mini(w.app, false);
  EXPECT_FALSE(meetings::in_mini());
  EXPECT_EQ(w.app.ops_of("zelt-call"),
            (Ops{"above off", "workspaces off", "size 1040x740 physical", "move 100 80", "min 520x400"}));
  const auto mini_calls = w.scripts("zelt-call", "window.kimurZeltMini");
  EXPECT_EQ(mini_calls, (std::vector<std::string>{"window.kimurZeltMini && window.kimurZeltMini(true)",
                                                  "window.kimurZeltMini && window.kimurZeltMini(true)",
                                                  "window.kimurZeltMini && window.kimurZeltMini(false)"}));
  // Outside mini mode a resize changes nothing.
  w.app.window_ops.clear();
  meetings::resize_mini(w.app, 500, 500);
  EXPECT_TRUE(w.app.ops_of("zelt-call").empty());
}

TEST(Mini, LeavingGivesTheOldInnerSizeSoThatTheFrameComesBackAroundIt) {
  MiniWorld w;
  // A window manager's frame: 2 pixels wider and 25 higher than the content.
  w.app.decorations["zelt-call"] = {2, 25};
  w.app.frames["zelt-call"] = {100, 80, 1040, 700};
  for (int cycle = 0; cycle < 3; ++cycle) {
    meetings::set_mini(w.app, true);
    w.app.window_ops.clear();
    meetings::set_mini(w.app, false);
    EXPECT_EQ(w.app.ops_of("zelt-call"),
              (Ops{"above off", "workspaces off", "size 1038x675 physical", "move 100 80", "min 520x400"}));
    EXPECT_EQ(w.app.frames["zelt-call"], (zelt::shell::Frame{100, 80, 1040, 700})) << cycle;
  }
}

TEST(Mini, NoMonitorSkipsTheMoveAndNoFrameKeepsNothing) {
  MiniWorld w;
  w.app.monitors.clear();
  w.app.frames.clear();
  meetings::set_mini(w.app, true);
  EXPECT_EQ(w.app.ops_of("zelt-call"), (Ops{"min 200x180", "size 380x260 logical", "above on", "workspaces on"}));
  EXPECT_FALSE(meetings::in_mini());
}

TEST(Mini, NoWindowNoEffect) {
  JoinWorld w;
  meetings::set_mini(w.app, true);
  EXPECT_FALSE(meetings::in_mini());
  EXPECT_TRUE(w.app.window_ops.empty());
}

// Joins a call in a window on a monitor of 1280 × 800; true once it is live.
bool join_live(JoinWorld& w) {
  w.app.frames["zelt-call"] = {100, 80, 1040, 740};
  w.app.monitors["zelt-call"] = {{0, 0, 1280, 800}, 1};
  meetings::join(w.app, w.link("room-1", "pw"), "T");
  return eventually([&] {
    const auto state = meetings::last_state();
    return meetings::current_call() && state && (*state)["status"] == "В встрече";
  });
}

TEST(Mini, HidingTheLiveCallWindowEntersMiniMode) {
  JoinWorld w;
  ASSERT_TRUE(join_live(w));
  ASSERT_EQ(meetings::call_app(), &w.app);

  // Application hidden, visible, or auto-mini off: nothing.
  meetings::on_call_window_visibility(3);
  meetings::on_call_window_visibility(1);
  meetings::set_auto_mini(false);
  meetings::on_call_window_visibility(2);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(meetings::in_mini());

  meetings::set_auto_mini(true);
  testing::internal::CaptureStderr();
  meetings::on_call_window_visibility(2);
  ASSERT_TRUE(eventually([&] { return meetings::in_mini(); }));
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[zelt] окно встречи скрыто (свёрнуто) — мини-окно\n"), std::string::npos) << err;
  ASSERT_TRUE(eventually([&] { return w.app.ops_of("zelt-call").size() >= 6; }));
  EXPECT_EQ(w.app.ops_of("zelt-call").at(0), "unminimize");
  EXPECT_EQ(w.app.ops_of("zelt-call").at(3), "move 884 524");

  // show_call leaves mini mode on a thread of its own.
  EXPECT_TRUE(meetings::show_call(w.app));
  ASSERT_TRUE(eventually([&] { return !meetings::in_mini(); }));
  ASSERT_TRUE(eventually([&] { return w.app.window_frame("zelt-call") == zelt::shell::Frame{100, 80, 1040, 740}; }));

  // The window's destruction forgets mini mode.
  meetings::set_mini(w.app, true);
  ASSERT_TRUE(meetings::in_mini());
  w.app.destroy_window("zelt-call");
  EXPECT_FALSE(meetings::in_mini());
}

// Mini-mode operations run one at a time in the order asked: a resize the
// page asks for while the window leaves mini mode waits until it has left.
TEST(Mini, OperationsRunOneAtATimeInTheOrderAsked) {
  // Shared with the operations, which may still be returning when the test ends.
  struct Seen {
    std::mutex mutex;
    std::vector<int> order;
    int running = 0;
    int most = 0;
    std::promise<void> release;
  };
  auto seen = std::make_shared<Seen>();
  std::shared_future<void> released = seen->release.get_future().share();
  const auto operation = [seen, released](int n) {
    return [seen, released, n] {
      {
        std::lock_guard lock(seen->mutex);
        seen->most = std::max(seen->most, ++seen->running);
      }
      if (n == 1) released.wait();
      std::lock_guard lock(seen->mutex);
      --seen->running;
      seen->order.push_back(n);
    };
  };
  const auto done = [&](size_t count) {
    return eventually([&] {
      std::lock_guard lock(seen->mutex);
      return seen->order.size() == count;
    });
  };
  for (int n = 1; n <= 5; ++n) meetings::run_mini(operation(n));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mutex);
    return seen->running == 1;
  }));
  seen->release.set_value();
  ASSERT_TRUE(done(5));
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->order, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(seen->most, 1);
  }
  // The queue takes new work once it has run dry.
  meetings::run_mini(operation(6));
  EXPECT_TRUE(done(6));
}

// While mini mode changes (the window, no longer above the others, lies
// under them until it is brought back), a covered window is not made mini.
TEST(Mini, CoveredWhileMiniModeChangesStaysAsItIs) {
  JoinWorld w;
  ASSERT_TRUE(join_live(w));
  auto changing = std::make_shared<std::promise<void>>();
  std::shared_future<void> changed = changing->get_future().share();
  meetings::run_mini([changed] { changed.wait(); });
  meetings::on_call_window_visibility(0);
  changing->set_value();
  // Whatever the report asked for would run before this.
  auto after = std::make_shared<std::promise<void>>();
  meetings::run_mini([after] { after->set_value(); });
  ASSERT_EQ(after->get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(meetings::in_mini());
  EXPECT_TRUE(w.app.ops_of("zelt-call").empty());
  // Once the change is over (its thread may still be ending), the same
  // report makes it mini.
  EXPECT_TRUE(eventually([&] {
    meetings::on_call_window_visibility(0);
    return meetings::in_mini();
  }));
}

TEST(Mini, JoiningCallIsNotMadeMini) {
  JoinWorld w;
  {
    std::lock_guard lock(w.engine->mutex);
    w.engine->status = "Вошли, ждём медиа…";
  }
  meetings::join(w.app, w.link("room-1", "pw"), "T");
  ASSERT_TRUE(eventually([&] { return meetings::current_call() != nullptr; }));
  meetings::on_call_window_visibility(0);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(meetings::in_mini());
}

}  // namespace
