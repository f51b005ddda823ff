// The camera on GStreamer: the machine's own (absent) cameras, and test
// cameras that give live test pictures in their place.
#include "camera_format.hpp"
#include "kimur_capture.h"
#include "kimur_capture_testing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace hooks = kimur::capture::testing;

// What the callbacks have reported so far, shared between them and the test body. on_state,
// on_switched and on_frame write under the mutex and notify `changed`, which wakes wait(). The
// vectors keep arrival order, while luma, width, height and format describe the latest frame.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int32_t> states;
  std::vector<int32_t> switches;  // answers to camera choices
  int frames = 0;
  int width = 0, height = 0, format = 0;
  int luma = -1;  // the first pixel's
  std::vector<int64_t> timestamps;

  // Lets one record serve several cases of a loop. luma goes back to -1, which no pixel byte can
  // equal; width, height and format keep their last values.
  void clear() {
    std::lock_guard lock(mutex);
    states.clear();
    switches.clear();
    frames = 0;
    luma = -1;
    timestamps.clear();
  }

  // The predicate runs with the mutex held, so it must not lock it again. It is tested before
  // sleeping, so a report that came before the call is not missed. At the limit the result is the
  // predicate's last value.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return pred(*this); });
  }
};
// The capture's callbacks carry no user pointer, so they find the running test's record here. They
// dereference it unchecked: it must be set before a start or an answered choice, and stay set
// while callbacks can still come.
Record* g_record = nullptr;
std::string g_list;

void on_list(const char* text) { g_list = text; }
void on_state(int32_t state) {
  std::lock_guard lock(g_record->mutex);
  g_record->states.push_back(state);
  g_record->changed.notify_all();
}
void on_switched(int32_t switched) {
  std::lock_guard lock(g_record->mutex);
  g_record->switches.push_back(switched);
  g_record->changed.notify_all();
}
// Copies what the tests need and keeps no pointer into the buffer. In NV12 the first byte of plane
// 0 is the brightness of the top left pixel, enough to tell a black picture from a white one.
void on_frame(const kimur_pixel_buffer* buffer, int64_t timestamp_us) {
  std::lock_guard lock(g_record->mutex);
  ++g_record->frames;
  g_record->width = buffer->width;
  g_record->height = buffer->height;
  g_record->format = buffer->format;
  g_record->luma = buffer->planes[0][0];
  g_record->timestamps.push_back(timestamp_us);
  g_record->changed.notify_all();
}

// Clearing first keeps an earlier list from passing for a new answer: if none came, parsing the
// empty text would throw and fail the test.
json camera_list() {
  g_list.clear();
  kimur_camera_devices(&on_list);  // answers before it returns
  return json::parse(g_list);
}

// GoogleTest builds a new fixture for each test, so m_record starts empty. The chosen camera and
// the list of test cameras live outside it and have to be reset in TearDown.
class Camera : public ::testing::Test {
 protected:
  void SetUp() override { g_record = &m_record; }
  // g_record is cleared last, because a callback arriving while the camera is being put away would
  // still write through it.
  void TearDown() override {
    hooks::forget_camera();
    hooks::use_cameras(std::nullopt);
    g_record = nullptr;
  }
  Record m_record;
};

TEST_F(Camera, WithoutACameraTheListIsEmptyAndAStartFails) {
  if (camera_list() != json::array()) GTEST_SKIP() << "this machine has a camera";
  EXPECT_EQ(g_list, "[]");

  ::testing::internal::CaptureStderr();
  kimur_camera_start(&on_frame, &on_state);
  // Held in a variable because ASSERT_TRUE returns from the test: stderr must be given back first,
  // or the next CaptureStderr would abort. Reading the log right after the answer also requires
  // the message to be written before the state is reported.
  const bool answered = m_record.wait([](Record& r) { return !r.states.empty(); });
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answered);
  EXPECT_EQ(m_record.states, std::vector<int32_t>{0});
  EXPECT_NE(log.find("[kimur] камера не найдена"), std::string::npos) << log;
}

TEST_F(Camera, TheListMarksTheCameraAStartWouldUse) {
  hooks::use_cameras(std::vector<hooks::FakeCamera>{{"cam-a", "Камера A"}, {"cam-b", "Камера B"}});
  struct Case {
    const char* chosen;  // nullptr: nothing chosen yet
    const char* selected;
  };
  // The order matters, as a choice lasts into the next case. "cam-gone" follows "cam-b", so
  // expecting "cam-a" shows that a missing camera falls back to the first one listed, not to the
  // previous choice.
  const Case cases[] = {{nullptr, "cam-a"}, {"cam-b", "cam-b"}, {"cam-gone", "cam-a"}, {"cam-a", "cam-a"}};
  for (const auto& c : cases) {
    if (c.chosen) kimur_camera_select(c.chosen, nullptr);
    const json list = camera_list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "Камера A");
    EXPECT_EQ(list[1]["id"], "cam-b");
    // Checks both entries, so a list that marks both cameras or neither fails too.
    for (const auto& item : list) EXPECT_EQ(item["selected"], item["id"] == c.selected) << (c.chosen ? c.chosen : "-");
  }
}

TEST_F(Camera, FramesFlowWithTimestampsAndResumeAfterAStop) {
  hooks::use_cameras(std::vector<hooks::FakeCamera>{{"cam-a", "Камера A"}});
  kimur_camera_start(&on_frame, &on_state);
  ASSERT_TRUE(m_record.wait([](Record& r) { return !r.states.empty(); }));
  EXPECT_EQ(m_record.states, std::vector<int32_t>{1});
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.frames >= 5; }));
  {
    // Frames go on arriving, and on_frame may reallocate timestamps during the loop. The block
    // ends before the next wait(), which locks the same mutex and would deadlock.
    std::lock_guard lock(m_record.mutex);
    EXPECT_EQ(m_record.format, KIMUR_PIXEL_NV12);
    EXPECT_EQ(m_record.width, 1280);
    EXPECT_EQ(m_record.height, 720);
    for (size_t i = 1; i < m_record.timestamps.size(); ++i) {
      EXPECT_GT(m_record.timestamps[i - 1], 0);
      EXPECT_GT(m_record.timestamps[i], m_record.timestamps[i - 1]);
    }
  }

  // The stop is queued like the start; the next start answers 1 as soon as it
  // runs, and frames come again from the same camera.
  kimur_camera_stop();
  kimur_camera_start(&on_frame, &on_state);
  // Two states, one for each start: the stop adds none of its own.
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.states.size() == 2; }));
  EXPECT_EQ(m_record.states[1], 1);
  // Counted after the second start has answered, so frames from before the stop do not satisfy the
  // wait: with 7 so far, it ends at 10.
  const int before = m_record.frames;
  ASSERT_TRUE(m_record.wait([&](Record& r) { return r.frames >= before + 3; }));
}

TEST_F(Camera, AChoiceBeforeTheFirstStartIsUsedByItAndSwitchesARunningCapture) {
  // Camera A shows black (luma 16), camera B white (luma 235).
  hooks::use_cameras(std::vector<hooks::FakeCamera>{{"cam-a", "Камера A", "black"}, {"cam-b", "Камера B", "white"}});
  // Camera A is first in the list and would be used by default, so a first frame of 235 shows that
  // the early choice was kept.
  kimur_camera_select("cam-b", &on_switched);
  kimur_camera_start(&on_frame, &on_state);
  ASSERT_TRUE(m_record.wait([](Record& r) { return !r.states.empty(); }));
  EXPECT_EQ(m_record.states[0], 1);
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.frames >= 1; }));
  EXPECT_EQ(m_record.luma, 235);

  kimur_camera_select("cam-a", &on_switched);
  // Waits for the brightness and not for a number of frames, since the old camera's pictures may
  // still arrive during the switch. Each choice below changes the colour, so old frames cannot
  // satisfy its wait.
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.luma == 16; })) << "still " << m_record.luma;
  kimur_camera_select("cam-b", &on_switched);
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.luma == 235; })) << "still " << m_record.luma;
  // A chosen camera that is not there: the first camera listed takes its place.
  kimur_camera_select("cam-gone", &on_switched);
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.luma == 16; })) << "still " << m_record.luma;
  // Every choice is answered, in order: the one before the first start only
  // noted, the others switched.
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.switches.size() == 4; }));
  // The missing "cam-gone" counts as a success as well, because camera A took its place.
  EXPECT_EQ(m_record.switches, (std::vector<int32_t>{1, 1, 1, 1}));
}

TEST_F(Camera, ACameraThatCannotBeOpenedLeavesTheWorkingOneRunningAndChosen) {
  struct Case {
    const char* what;
    const char* source;  // of the broken camera
    const char* logged;
  };
  const Case cases[] = {
      {"a device that cannot be opened", "v4l2src device=/nonexistent/video9", "[kimur] камера занята"},
      {"a source whose pictures the capture cannot take", "audiotestsrc is-live=true", "[kimur] камера: нет вывода"},
      {"a source that cannot be made", "no-such-element-here", "[kimur] камера недоступна"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The comparisons below take the whole of states and switches, so answers left from the
    // previous case would break them.
    m_record.clear();
    hooks::use_cameras(std::vector<hooks::FakeCamera>{
        {"cam-a", "Камера A", "black"}, {"cam-x", "Камера X", "black", "", c.source}, {"cam-b", "Камера B", "white"}});
    kimur_camera_start(&on_frame, &on_state);
    ASSERT_TRUE(m_record.wait([](Record& r) { return r.frames >= 1; }));
    EXPECT_EQ(m_record.states, std::vector<int32_t>{1});

    ::testing::internal::CaptureStderr();
    kimur_camera_select("cam-x", &on_switched);
    const bool answered = m_record.wait([](Record& r) { return !r.switches.empty(); });
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answered);
    // 0 answers a choice that failed; the capture that was already running is not reported again
    // through on_state.
    EXPECT_EQ(m_record.switches, std::vector<int32_t>{0});
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // Camera A goes on sending its pictures, and is the chosen one again.
    int before = m_record.frames;
    ASSERT_TRUE(m_record.wait([&](Record& r) { return r.frames >= before + 3; }));
    EXPECT_EQ(m_record.luma, 16);
    for (const auto& item : camera_list()) EXPECT_EQ(item["selected"], item["id"] == "cam-a") << item;

    // A stop and a start bring it back, still camera A.
    kimur_camera_stop();
    kimur_camera_start(&on_frame, &on_state);
    ASSERT_TRUE(m_record.wait([](Record& r) { return r.states.size() == 2; }));
    EXPECT_EQ(m_record.states[1], 1);
    before = m_record.frames;
    ASSERT_TRUE(m_record.wait([&](Record& r) { return r.frames >= before + 3; }));
    EXPECT_EQ(m_record.luma, 16);

    // A working camera can still be chosen after the failure.
    kimur_camera_select("cam-b", &on_switched);
    ASSERT_TRUE(m_record.wait([](Record& r) { return r.luma == 235; })) << "still " << m_record.luma;
    // The picture and the answer are awaited separately, so the test does not depend on which
    // comes first.
    ASSERT_TRUE(m_record.wait([](Record& r) { return r.switches.size() == 2; }));
    EXPECT_EQ(m_record.switches, (std::vector<int32_t>{0, 1}));
    // The case ends with camera B chosen. Without this the next one would start on B and its
    // checks for luma 16 would fail. After the last case TearDown calls it once more, so a
    // repeated call has to work.
    hooks::forget_camera();
  }
}

TEST_F(Camera, ACameraWithLargePicturesOnlyAsJpegIsDecoded) {
  // 1280 × 720 comes only as JPEG; raw pictures are 640 × 480.
  hooks::use_cameras(std::vector<hooks::FakeCamera>{
      {"cam-j", "Камера J", "white", "image/jpeg,width=1280,height=720,framerate=30/1; "
                                     "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1"}});
  kimur_camera_start(&on_frame, &on_state);
  ASSERT_TRUE(m_record.wait([](Record& r) { return !r.states.empty(); }));
  EXPECT_EQ(m_record.states, std::vector<int32_t>{1});
  ASSERT_TRUE(m_record.wait([](Record& r) { return r.frames >= 2; }));
  // Can be held to the end of the test, as no wait() follows.
  std::lock_guard lock(m_record.mutex);
  EXPECT_EQ(m_record.format, KIMUR_PIXEL_NV12);
  EXPECT_EQ(m_record.width, 1280);
  EXPECT_EQ(m_record.height, 720);
  EXPECT_NEAR(m_record.luma, 235, 3);  // JPEG keeps white nearly white
}

// Works on caps text alone, without opening a camera. camera_modes reads the modes, capture_mode
// picks one and capture_caps writes it as a filter. Size decides first, then rate, then raw before
// JPEG: in the first case raw 640 × 480 at 30 loses on size and raw 720p at 10 on rate, leaving
// JPEG 720p at 30.
TEST(CameraFormat, TheLargestPictureUpTo720pAtTheBestRateRawBeforeJpeg) {
  using kimur::capture::camera_modes;
  using kimur::capture::capture_caps;
  using kimur::capture::capture_mode;
  struct Case {
    const char* what;
    const char* caps;  // as a camera's device reports them
    const char* chosen;
  };
  // In the raw and JPEG case JPEG is listed first, so list order cannot explain the result. With
  // rates 15, 30 and 60 the choice is 30, not the highest. Where no usable mode is found, the caps
  // name raw 1280 × 720 first and then raw of any size.
  const Case cases[] = {
      {"a typical webcam: raw 720p only at 10 frames a second",
       "video/x-raw, format=YUY2, width=1280, height=720, framerate=10/1; "
       "video/x-raw, format=YUY2, width=640, height=480, framerate=30/1; "
       "image/jpeg, width=1280, height=720, framerate=30/1; image/jpeg, width=640, height=480, framerate=30/1",
       "image/jpeg,width=1280,height=720,framerate=30/1"},
      {"large pictures only as JPEG",
       "video/x-raw, format=YUY2, width=640, height=480, framerate=30/1; "
       "image/jpeg, width=1920, height=1080, framerate=30/1; image/jpeg, width=1280, height=720, framerate=30/1",
       "image/jpeg,width=1280,height=720,framerate=30/1"},
      {"raw and JPEG alike: raw", 
       "image/jpeg, width=1280, height=720, framerate=30/1; video/x-raw, format=NV12, width=1280, height=720, "
       "framerate=30/1",
       "video/x-raw,width=1280,height=720,framerate=30/1"},
      {"nothing up to 720p: the smallest larger one",
       "video/x-raw, format=YUY2, width=3840, height=2160, framerate=30/1; "
       "image/jpeg, width=1920, height=1080, framerate=30/1",
       "image/jpeg,width=1920,height=1080,framerate=30/1"},
      {"ranges and lists at their nearest",
       "video/x-raw, format=I420, width=(int)[ 16, 4096 ], height=(int)[ 16, 4096 ], "
       "framerate=(fraction){ 15/1, 30/1, 60/1 }",
       "video/x-raw,width=1280,height=720,framerate=30/1"},
      {"only other formats", "video/x-h264, width=1280, height=720", "video/x-raw,width=1280,height=720;video/x-raw"},
      {"nothing known", "", "video/x-raw,width=1280,height=720;video/x-raw"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture_caps(capture_mode(camera_modes(c.caps))), c.chosen) << c.what;
  }
}

}  // namespace
