// Remote video delivery, the aspect registry, the layout report, and the
// camera and screen bridge with a native layer that answers from its own
// threads.
#include "runtime/runtime.hpp"
#include "zelt/video/platform.hpp"
#include "zelt/video/video.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;
using zelt::video::TilePlacement;
namespace platform = zelt::video::platform;

// What the fake native layer saw.
struct Seen {
  // Held by the fake calls while they record, since they can run on the runtime's thread while a
  // test reads the lists.
  std::mutex mutex;
  std::vector<std::string> frames;  // "id w×h stride"
  std::vector<std::string> removed;
  // Addresses only, not copies of the pixels. They are compared with the planes of a picture that
  // the test itself keeps alive.
  std::vector<const uint8_t*> lent;  // the planes of the latest lent picture
  std::vector<std::pair<std::string, int32_t>> placed;
  // Kept only to tell null from non-null; the tests never read through these pointers.
  std::vector<const double*> matrices;
  // The callbacks below are stored when a start reaches the fake layer. A test calls them later to
  // play the part of the native side, choosing the moment and the thread.
  kimur_frame_callback camera_frames = nullptr;
  kimur_state_callback camera_state = nullptr;
  kimur_frame_callback screen_frames = nullptr;
  kimur_stopped_callback screen_stopped = nullptr;
  kimur_started_callback screen_started = nullptr;
  int screen_starts = 0;
  int screen_stops = 0;
  // The raw text handed to the device callback. A test replaces it with something that is not
  // JSON.
  std::string devices = R"([{"id":"c1","name":"Камера","selected":true}])";
};
// Shared by all tests in the process and not reset between them, so lists and counters keep
// growing. Tests therefore look at the last entries, at their own ids or at a count taken
// beforehand. The exact counts, such as two frames in the first delivery test, assume that no
// earlier test in the process added any.
Seen seen;

// The lambdas capture nothing and record through the global seen. Installing them again before
// each test replaces the calls but keeps what was recorded.
void install_fake_native() {
  platform::NativeCalls calls;
  // The path for pictures converted to NV12. The pixels are ignored; id, size and the two strides
  // are enough to check what was delivered.
  calls.video_frame_nv12 = [](const char* id, int32_t w, int32_t h, const uint8_t*, int32_t ys, const uint8_t*,
                              int32_t uvs, int32_t) {
    std::lock_guard lock(seen.mutex);
    seen.frames.push_back(std::string(id) + " " + std::to_string(w) + "×" + std::to_string(h) + " " +
                          std::to_string(ys) + "/" + std::to_string(uvs));
  };
  // The path for pictures that lend their own planes. The word "lent" in the text keeps it apart
  // from the NV12 path.
  calls.video_frame = [](const char* id, const kimur_pixel_buffer* picture, int32_t rotation) {
    std::lock_guard lock(seen.mutex);
    seen.frames.push_back(std::string(id) + " lent " + std::to_string(picture->format) + " " +
                          std::to_string(picture->width) + "×" + std::to_string(picture->height) + " " +
                          std::to_string(picture->strides[0]) + "/" + std::to_string(picture->strides[1]) + "/" +
                          std::to_string(picture->strides[2]) + " " + std::to_string(rotation));
    seen.lent.assign(picture->planes, picture->planes + 3);
  };
  calls.video_remove = [](const char* id) {
    std::lock_guard lock(seen.mutex);
    seen.removed.push_back(id);
  };
  calls.video_layout = [](const char* id, double, double, double, double, double, int32_t mode, double, double, double,
                          double, const double* matrix) {
    std::lock_guard lock(seen.mutex);
    seen.placed.emplace_back(id, mode);
    seen.matrices.push_back(matrix);
  };
  // Answers inside the call, on the caller's thread, so the device listing needs no waiting in the
  // test.
  calls.camera_devices = [](kimur_json_callback cb) { cb(seen.devices.c_str()); };
  // Stores the callbacks and gives no answer, which leaves the start pending until a test calls
  // the state callback.
  calls.camera_start = [](kimur_frame_callback frames, kimur_state_callback state) {
    std::lock_guard lock(seen.mutex);
    seen.camera_frames = frames;
    seen.camera_state = state;
  };
  // Stopping does nothing here and the stored callbacks stay callable, so frames sent after a stop
  // test the dropping done above the native layer.
  calls.camera_stop = [] {};
  calls.screen_start = [](const char*, kimur_frame_callback frames, kimur_stopped_callback stopped,
                          kimur_started_callback started) {
    std::lock_guard lock(seen.mutex);
    seen.screen_frames = frames;
    seen.screen_stopped = stopped;
    seen.screen_started = started;
    ++seen.screen_starts;
  };
  calls.screen_stop = [] {
    std::lock_guard lock(seen.mutex);
    ++seen.screen_stops;
  };
  calls.screen_sources = [](kimur_json_callback) {};  // never answers
  platform::set_native_calls(calls);
}

// A call from the native layer's own thread.
void from_native_thread(std::function<void()> call) { std::thread(std::move(call)).join(); }

// The counters are atomic because the pushes come from a native thread or the runtime while the
// test thread reads them.
class CountingSource : public zelt::media::VideoSource {
 public:
  bool is_screencast() const override { return false; }
  void push(const zelt::media::PixelBuffer& picture, int64_t) override {
    last_width = picture.width;
    ++pushed;
  }
  void push(const zelt::media::VideoFrame&) override { ++pushed; }
  std::atomic<int> pushed{0};
  std::atomic<uint32_t> last_width{0};
};

class Picture : public zelt::media::VideoFrameBuffer {
 public:
  Picture(uint32_t w, uint32_t h) : m_w(w), m_h(h) {}
  uint32_t width() const override { return m_w; }
  uint32_t height() const override { return m_h; }
  // Writes a single luma byte, which is enough because the fake stage never looks at the pixels.
  void to_nv12(uint8_t* y, int, uint8_t*, int) const override { y[0] = 16; }

 private:
  uint32_t m_w, m_h;
};

// A decoded picture that lends its I420 planes.
class LendingPicture : public Picture {
 public:
  // One block holds the three I420 planes: 64 × 36 = 2304 luma bytes, then two chroma planes of 32
  // × 18 = 576 bytes each, 3456 in all.
  LendingPicture() : Picture(64, 36), m_bytes(64 * 36 + 2 * 32 * 18) {}
  std::optional<zelt::media::PixelBuffer> planes() const override {
    zelt::media::PixelBuffer out;
    out.format = zelt::media::PixelBuffer::Format::I420;
    out.width = 64;
    out.height = 36;
    const uint8_t* base = m_bytes.data();
    // The planes start at offsets 0, 2304 and 2880. They point into m_bytes, so they are valid
    // only while this picture lives.
    const uint8_t* planes[3] = {base, base + 64 * 36, base + 64 * 36 + 32 * 18};
    const int strides[3] = {64, 32, 32};
    for (int i = 0; i < 3; ++i) {
      out.planes[i] = planes[i];
      out.strides[i] = strides[i];
    }
    return out;
  }
  const uint8_t* luma() const { return m_bytes.data(); }

 private:
  std::vector<uint8_t> m_bytes;
};

class FakeStream : public zelt::media::VideoStream {
 public:
  asio::awaitable<std::optional<zelt::media::VideoFrame>> next() override { co_return co_await channel.receive(); }
  void close() override { channel.close(); }
  uint64_t dropped() const override { return 0; }
  // Public so that a test can put frames in with try_send while the delivery task waits in next().
  zelt::runtime::Channel<zelt::media::VideoFrame> channel;
};

class FakeTrack : public zelt::media::VideoTrack {
 public:
  explicit FakeTrack(std::shared_ptr<FakeStream> stream) : m_stream(std::move(stream)) {}
  std::string id() const override { return "t"; }
  bool enabled() const override { return true; }
  void set_enabled(bool) override {}
  std::unique_ptr<zelt::media::VideoStream> open_stream() override {
    // The test keeps the stream; the task gets a handle that forwards to it.
    struct Handle : zelt::media::VideoStream {
      std::shared_ptr<FakeStream> s;
      asio::awaitable<std::optional<zelt::media::VideoFrame>> next() override { co_return co_await s->next(); }
      void close() override { s->close(); }
      uint64_t dropped() const override { return 0; }
    };
    // open_stream() must hand over a stream the caller owns alone, while the test has to go on
    // feeding it. The handle shares the underlying stream, so destroying the handle does not take
    // the channel away from the test.
    auto handle = std::make_unique<Handle>();
    handle->s = m_stream;
    return handle;
  }

 private:
  std::shared_ptr<FakeStream> m_stream;
};

TEST(VideoRegistry, AspectsAreRoundedAndKeptPerId) {
  // 1280 / 720 = 1.7777… is rounded to three decimals. A quarter turn swaps the sides: 720 / 1280
  // = 0.5625 becomes 0.563.
  EXPECT_EQ(zelt::video::aspect_of(1280, 720, 0), 1.778);
  EXPECT_EQ(zelt::video::aspect_of(1280, 720, 90), 0.563);
  EXPECT_EQ(zelt::video::aspect_of(1280, 720, 270), 0.563);
  EXPECT_EQ(zelt::video::aspect_of(0, 0, 0), std::nullopt);
  zelt::video::mark("reg-1", 1.778);
  zelt::video::mark("reg-1", 1.778);
  EXPECT_EQ(zelt::video::aspect("reg-1"), 1.778);
  zelt::video::mark("reg-1", 1.333);
  EXPECT_EQ(zelt::video::aspect("reg-1"), 1.333);
  EXPECT_TRUE(zelt::video::has_frame("reg-1"));
  // Marking with no aspect removes the entry, so the id no longer counts as having a frame.
  zelt::video::mark("reg-1", std::nullopt);
  EXPECT_FALSE(zelt::video::has_frame("reg-1"));
}

TEST(VideoLayout, ReportRulesAndModes) {
  auto tiles = zelt::video::parse_layout(json::parse(R"([
      {"id": "a", "x": 10, "y": -5, "w": 320.5, "h": 180, "r": 8, "fit": "contain", "top": 1},
      {"id": "b", "top": 1},
      {"id": "c", "top": 1.0, "fit": "Contain"},
      {"id": "d", "top": true, "m": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]},
      {"id": "e", "m": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0]},
      {"id": "f", "m": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,"1"]},
      {"x": 1},
      {"id": 5}])"),
                                           600);
  // Eight entries give six tiles: the one without an id and the one whose id is a number are
  // dropped.
  ASSERT_EQ(tiles.size(), 6u);
  EXPECT_EQ(tiles[0].x, 10);
  EXPECT_EQ(tiles[0].y, -5);
  EXPECT_EQ(tiles[0].w, 320.5);
  // The height comes from the second argument of parse_layout, not from the entry.
  EXPECT_EQ(tiles[0].vh, 600);
  EXPECT_EQ(tiles[0].z, 1);
  // Contain gives 1 and wins over top in "a"; top alone gives 2 in "b". In "c" and "d" neither
  // counts, because 1.0 and true are not the integer 1 and "Contain" differs in case.
  const std::vector<int32_t> modes{1, 2, 0, 0, 0, 0};
  for (size_t i = 0; i < tiles.size(); ++i) EXPECT_EQ(zelt::video::mode_of(tiles[i]), modes[i]) << tiles[i].id;
  EXPECT_TRUE(tiles[3].matrix.has_value());
  // A matrix needs sixteen numbers: "e" has fifteen and "f" ends in a string. The tile itself is
  // kept in both cases.
  EXPECT_FALSE(tiles[4].matrix.has_value());
  EXPECT_FALSE(tiles[5].matrix.has_value());
  // A report that is not an array gives no tiles instead of an error.
  EXPECT_TRUE(zelt::video::parse_layout(json::object({{"id", "x"}}), 0).empty());
}

class VideoBridge : public ::testing::Test {
 protected:
  void SetUp() override { install_fake_native(); }
};

TEST_F(VideoBridge, LayoutReachesTheStageWithItsMatrix) {
  zelt::video::layout(json::parse(R"([{"id":"L1","fit":"contain"},{"id":"L2","m":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]}])"),
                      0);
  std::lock_guard lock(seen.mutex);
  ASSERT_GE(seen.placed.size(), 2u);
  // Counted from the end, because seen may hold placements from earlier tests.
  EXPECT_EQ(seen.placed[seen.placed.size() - 2], std::make_pair(std::string("L1"), 1));
  EXPECT_EQ(seen.matrices[seen.matrices.size() - 2], nullptr);
  EXPECT_NE(seen.matrices.back(), nullptr);
}

TEST_F(VideoBridge, DeliveryShowsFramesLogsOnceAndForgetsAtTheStop) {
  auto stream = std::make_shared<FakeStream>();
  auto stop = std::make_shared<zelt::runtime::Watch<bool>>(false);
  auto task = asio::co_spawn(zelt::runtime::strand(), zelt::video::receive("TR_v1", std::make_shared<FakeTrack>(stream), stop),
                             asio::use_future);
  // The capture starts before the first frame is sent, since the log line is written when frames
  // arrive.
  testing::internal::CaptureStderr();
  stream->channel.try_send({std::make_shared<Picture>(1281, 721), 0, 0});
  // The same size turned by 90 degrees: the aspect changes to 721 / 1281 = 0.563, but no second
  // log line may appear.
  stream->channel.try_send({std::make_shared<Picture>(1281, 721), 90, 0});
  for (int i = 0; i < 200 && !zelt::video::has_frame("TR_v1"); ++i) std::this_thread::sleep_for(5ms);
  // The first frame alone can satisfy the loop above, so this one waits, for about a second at
  // most, until both have reached the stage.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(seen.mutex);
      if (seen.frames.size() >= 2) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(zelt::video::aspect("TR_v1"), 0.563);
  stop->set(true);
  // The delivery must have ended before the log and the registry are checked, because the entry is
  // removed as the task finishes.
  ASSERT_EQ(task.wait_for(5s), std::future_status::ready);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[zelt] видео TR_v1: 1281×721, программный декодер (I420 → NV12)\n");
  EXPECT_FALSE(zelt::video::has_frame("TR_v1"));
  std::lock_guard lock(seen.mutex);
  ASSERT_EQ(seen.frames.size(), 2u);
  // The chroma rows are (width + 1) rounded down to even bytes.
  EXPECT_EQ(seen.frames[0], "TR_v1 1281×721 1281/1282");
  EXPECT_EQ(seen.removed.back(), "TR_v1");
}

TEST_F(VideoBridge, DecodedPicturesLendTheirPlanesToTheStage) {
  auto stream = std::make_shared<FakeStream>();
  auto stop = std::make_shared<zelt::runtime::Watch<bool>>(false);
  auto task = asio::co_spawn(zelt::runtime::strand(),
                             zelt::video::receive("TR_lent", std::make_shared<FakeTrack>(stream), stop), asio::use_future);
  // Held by the test to the end, so the plane addresses recorded by the stage can still be
  // compared with it.
  auto picture = std::make_shared<LendingPicture>();
  testing::internal::CaptureStderr();
  stream->channel.try_send({picture, 270, 0});
  for (int i = 0; i < 200 && !zelt::video::has_frame("TR_lent"); ++i) std::this_thread::sleep_for(5ms);
  stop->set(true);
  ASSERT_EQ(task.wait_for(5s), std::future_status::ready);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(zelt::video::aspect("TR_lent"), std::nullopt);  // forgotten at the stop
  std::lock_guard lock(seen.mutex);
  ASSERT_FALSE(seen.frames.empty());
  // The stage got the picture's own planes, with their strides and the rotation.
  EXPECT_EQ(seen.frames.back(), "TR_lent lent " + std::to_string(KIMUR_PIXEL_I420) + " 64×36 64/32/32 270");
  ASSERT_EQ(seen.lent.size(), 3u);
  // Equal addresses prove that the planes were passed on without a copy. The second plane starts
  // 2304 bytes in, right after the luma.
  EXPECT_EQ(seen.lent[0], picture->luma());
  EXPECT_EQ(seen.lent[1], picture->luma() + 64 * 36);
}

// Frames of the id that reached the stage so far.
size_t frames_of(const std::string& id) {
  std::lock_guard lock(seen.mutex);
  return std::count_if(seen.frames.begin(), seen.frames.end(),
                       [&](const std::string& f) { return f.rfind(id + " ", 0) == 0; });
}

// Waits up to about two seconds for a new frame on the stage and for the registry entry, since the
// two are recorded separately. The count has to be taken before the frame is sent, or a quick
// delivery would already be included in it.
bool shown_again(const std::string& id, size_t before) {
  for (int i = 0; i < 400; ++i) {
    if (frames_of(id) > before && zelt::video::has_frame(id)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST_F(VideoBridge, AForgottenTrackThatComesBackIsShownAgain) {
  // Switched off and on again over the same receiver: no new track, the
  // running delivery shows the frames that come again.
  auto stream = std::make_shared<FakeStream>();
  auto stop = std::make_shared<zelt::runtime::Watch<bool>>(false);
  auto task = asio::co_spawn(zelt::runtime::strand(), zelt::video::receive("TR_v2", std::make_shared<FakeTrack>(stream), stop),
                             asio::use_future);
  stream->channel.try_send({std::make_shared<Picture>(640, 360), 0, 0});
  ASSERT_TRUE(shown_again("TR_v2", 0));
  zelt::video::forget("TR_v2");
  EXPECT_FALSE(zelt::video::has_frame("TR_v2"));
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.removed.back(), "TR_v2");
  }
  // A frame still in flight after the forget is not shown; the task waits
  // for more (the absence of a frame can only be seen by waiting a while).
  stream->channel.try_send({std::make_shared<Picture>(400, 400), 0, 0});
  // The timeout serves twice: it gives the frame time to be handled and shows that the forget did
  // not end the delivery.
  EXPECT_EQ(task.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(zelt::video::has_frame("TR_v2"));
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(std::count(seen.frames.begin(), seen.frames.end(), "TR_v2 400×400 400/400"), 0);
  }
  // Watched again, its frames show on the same delivery.
  zelt::video::watch("TR_v2");
  const size_t before = frames_of("TR_v2");
  stream->channel.try_send({std::make_shared<Picture>(640, 360), 0, 0});
  EXPECT_TRUE(shown_again("TR_v2", before));

  // A new track of the id came before the old one was forgotten: the new
  // delivery takes over, and the late forget leaves it running until the id
  // is watched again.
  auto newer = std::make_shared<FakeStream>();
  auto second = asio::co_spawn(zelt::runtime::strand(),
                               zelt::video::receive("TR_v2", std::make_shared<FakeTrack>(newer), stop), asio::use_future);
  // The stop flag is still false here, so the first delivery ends only because the second one took
  // over its id.
  ASSERT_EQ(task.wait_for(5s), std::future_status::ready);
  zelt::video::forget("TR_v2");
  // The forget names the id and not a delivery, so it reaches the newer one, which must stay alive
  // for the later watch().
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  zelt::video::watch("TR_v2");
  const size_t after_forget = frames_of("TR_v2");
  newer->channel.try_send({std::make_shared<Picture>(640, 360), 0, 0});
  EXPECT_TRUE(shown_again("TR_v2", after_forget));

  // Both deliveries were given this same flag; by now only the second is still running.
  stop->set(true);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(zelt::video::has_frame("TR_v2"));
}

TEST_F(VideoBridge, CameraStartsFromTheNativeThreadAndFramesFeedTheSource) {
  EXPECT_EQ(platform::camera_devices(), json::parse(seen.devices));
  seen.devices = "не JSON";
  // Unreadable device text gives a null value and no exception.
  EXPECT_TRUE(platform::camera_devices().is_null());

  auto source = std::make_shared<CountingSource>();
  auto first = asio::co_spawn(zelt::runtime::strand(), platform::camera_start(source), asio::use_future);
  // Waits until the first start has reached the native layer, so that the second one really
  // replaces a pending start.
  for (int i = 0; i < 200 && !seen.camera_state; ++i) std::this_thread::sleep_for(5ms);
  // A second start before the first answer ends the first as failed.
  auto second = asio::co_spawn(zelt::runtime::strand(), platform::camera_start(source), asio::use_future);
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(first.get());
  auto state = seen.camera_state;
  auto frames = seen.camera_frames;
  // The state callback carries no request of its own, so the answer goes to the start that is
  // waiting now, the second.
  from_native_thread([&] { state(1); });
  EXPECT_TRUE(second.get());

  std::vector<uint8_t> y(64 * 48), uv(64 * 24);
  // NV12 has two planes: 48 rows of luma and 24 rows of interleaved chroma, both 64 bytes wide.
  // The third plane stays null with stride 0.
  kimur_pixel_buffer picture{KIMUR_PIXEL_NV12, 64, 48, {y.data(), uv.data(), nullptr}, {64, 64, 0}};
  from_native_thread([&] { frames(&picture, 1000); });
  // No waiting is needed, as the source is fed inside the callback and the native thread has
  // already been joined.
  EXPECT_EQ(source->pushed.load(), 1);
  EXPECT_EQ(source->last_width.load(), 64u);
  platform::camera_stop();
  from_native_thread([&] { frames(&picture, 2000); });  // after the stop: dropped
  EXPECT_EQ(source->pushed.load(), 1);
  from_native_thread([&] { state(1); });  // a late answer finds no waiter
}

TEST_F(VideoBridge, ScreenStartsReportsItsEndOnceAndNotAfterAStop) {
  auto source = std::make_shared<CountingSource>();
  std::atomic<int> ended{0};
  auto started = asio::co_spawn(zelt::runtime::strand(), platform::screen_start("display:1", source, [&] { ++ended; }),
                                asio::use_future);
  for (int i = 0; i < 200 && seen.screen_starts < 1; ++i) std::this_thread::sleep_for(5ms);
  auto on_started = seen.screen_started;
  auto on_stopped = seen.screen_stopped;
  from_native_thread([&] { on_started(1, 1920, 1080); });
  // The size comes from the started callback, not from the request.
  EXPECT_EQ(started.get(), std::make_optional(std::make_pair(1920u, 1080u)));
  from_native_thread([&] { on_stopped(); });
  // The native layer may report the end twice; the handler must run only for the first report.
  from_native_thread([&] { on_stopped(); });
  EXPECT_EQ(ended.load(), 1);

  auto again = asio::co_spawn(zelt::runtime::strand(), platform::screen_start("display:1", source, [&] { ++ended; }),
                              asio::use_future);
  // The counter is cumulative, so the second start is awaited as 2.
  for (int i = 0; i < 200 && seen.screen_starts < 2; ++i) std::this_thread::sleep_for(5ms);
  on_started = seen.screen_started;
  from_native_thread([&] { on_started(1, 800, 600); });
  EXPECT_TRUE(again.get().has_value());
  platform::screen_stop();
  // The stop was asked for by the program itself, so a late report from the native layer must not
  // reach the handler and ended stays at 1.
  from_native_thread([&] { seen.screen_stopped(); });
  EXPECT_EQ(ended.load(), 1);

  // A source id that cannot cross the C interface never reaches it.
  const int starts = seen.screen_starts;
  auto refused = asio::co_spawn(zelt::runtime::strand(),
                                platform::screen_start(std::string("a\0b", 3), source, [&] { ++ended; }),
                                asio::use_future);
  EXPECT_EQ(refused.get(), std::nullopt);
  EXPECT_EQ(seen.screen_starts, starts);
}

TEST_F(VideoBridge, AListingReplacedByANewerOneAnswersEmpty) {
  auto first = asio::co_spawn(zelt::runtime::strand(), platform::screen_sources(), asio::use_future);
  // Gives the first listing time to become the pending one before the second request replaces it.
  std::this_thread::sleep_for(20ms);
  auto second = asio::co_spawn(zelt::runtime::strand(), platform::screen_sources(), asio::use_future);
  EXPECT_EQ(first.get(), "[]");
  // The fake discards the callback it is given, so the answer is delivered straight to the
  // platform's own entry point.
  from_native_thread([] { platform::on_sources(R"([{"id":"display:1"}])"); });
  // The text comes back unchanged and unparsed, unlike the camera list, which is returned as JSON.
  EXPECT_EQ(second.get(), R"([{"id":"display:1"}])");
}

}  // namespace
