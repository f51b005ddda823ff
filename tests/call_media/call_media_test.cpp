// A whole call against the service double with its media server on aiortc:
// the client publishes its microphone and camera, receives a remote
// participant's audio and video, records the audio, and drops the video of
// a camera that was switched off.
#include "media/engine.hpp"
#include "support/call_double.hpp"
#include "support/call_world.hpp"
#include "support/double_process.hpp"
#include "support/home_dir.hpp"
#include "support/pulse_server.hpp"
#include "support/recording_key.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "system_audio/native_capture.hpp"
#include "trust/trust.hpp"
#include "zelt/call/media_plane.hpp"
#include "zelt/call/service_api.hpp"
#include "zelt/next/websocket.hpp"
#include "zelt/opus_track/records.hpp"
#include "zelt/recordings/store.hpp"
#include "zelt/recordings/listing.hpp"
#include "zelt/recordings/track_file.hpp"
#include "zelt/video/platform.hpp"
#include "zelt/video/video.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <set>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using zelt::testing::DoubleProcess;
using zelt::testing::eventually;
using namespace std::chrono_literals;

// The native layer as the test plays it: a camera that sends a moving test
// picture from a thread of its own, and a stage that counts frames per tile.
struct NativeWorld {
  std::mutex mutex;
  std::map<std::string, int> frames;
  std::vector<std::string> removed;
  std::atomic<bool> camera_running{false};
  std::thread camera;
};
NativeWorld native;

void count_frame(const char* id) {
  std::lock_guard lock(native.mutex);
  ++native.frames[id];
}

void install_native() {
  zelt::video::platform::NativeCalls calls;
  // Decoded pictures come lent, converted ones as NV12 planes.
  calls.video_frame = [](const char* id, const kimur_pixel_buffer*, int32_t) { count_frame(id); };
  calls.video_frame_nv12 = [](const char* id, int32_t, int32_t, const uint8_t*, int32_t, const uint8_t*, int32_t,
                              int32_t) { count_frame(id); };
  calls.video_remove = [](const char* id) {
    std::lock_guard lock(native.mutex);
    native.removed.push_back(id);
  };
  calls.camera_start = [](kimur_frame_callback on_frame, kimur_state_callback on_state) {
    if (native.camera_running.exchange(true)) return;
    if (native.camera.joinable()) native.camera.join();
    native.camera = std::thread([on_frame, on_state] {
      on_state(1);
      std::vector<uint8_t> y(320 * 240), uv(320 * 120, 128);
      for (int n = 0; native.camera_running; ++n) {
        for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i % 320 + n * 5);
        kimur_pixel_buffer picture{KIMUR_PIXEL_NV12, 320, 240, {y.data(), uv.data(), nullptr}, {320, 320, 0}};
        on_frame(&picture, n * 33333);
        std::this_thread::sleep_for(33ms);
      }
    });
  };
  calls.camera_stop = [] { native.camera_running = false; };
  calls.camera_devices = [](kimur_json_callback cb) { cb("[]"); };
  zelt::video::platform::set_native_calls(calls);
}

class CallMedia : public ::testing::Test {
 protected:
  CallMedia() {
    zelt::testing::write_private_file(home.path() / "ca.pem", ca.cert_pem());
    trust::add_test_anchors(home.path() / "ca.pem");
    process = zelt::testing::start_call_double(home.path() / "double", ca);
    port = process->hello()["port"];
    zelt::media::install_engine({"audiotestsrc is-live=true wave=sine freq=500 volume=0.5", "fakesink sync=true"});
    zelt::testing::ensure_recording_key();
    install_native();
  }

  ~CallMedia() override {
    if (call) {
      call->leave();
      eventually([&] { return ended(); }, 10s);
    }
    native.camera_running = false;
    if (native.camera.joinable()) native.camera.join();
  }

  bool ended() {
    const auto status = call->snapshot()["status"];
    return status == "Вы вышли из встречи" || status == "Отключено";
  }

  void start(const std::string& room) {
    call = zelt::call::start(zelt::testing::call_double_services(port), {room, std::nullopt}, "Встреча", "Анна",
                             home.path() / "calls", nullptr);
  }

  // Whether the participant's audio is received and loud enough to show.
  bool hears(const std::string& sid) {
    std::lock_guard lock(call->state()->mutex);
    auto& participants = call->state()->value.participants;
    auto found = participants.find(sid);
    return found != participants.end() && found->second.receiving && found->second.level > 0.05f;
  }

  // Pictures of a track that reached the stage.
  static int frames_of(const std::string& track) {
    std::lock_guard lock(native.mutex);
    return native.frames[track];
  }

  std::optional<fs::path> recording_folder() {
    std::lock_guard lock(call->state()->mutex);
    return call->state()->value.folder;
  }

  json media_report() { return process->command({{"cmd", "media"}, {"conn", -1}}); }

  zelt::testing::TempHome home;
  zelt::testing::TestCa ca{"Zelt Test Root"};
  std::unique_ptr<DoubleProcess> process;
  int port = 0;
  std::shared_ptr<zelt::call::Call> call;
};

TEST_F(CallMedia, MediaFlowsBothWaysAndRemoteAudioIsRecorded) {
  start("room-m");
  ASSERT_TRUE(eventually([&] { return call->snapshot()["status"] == "В встрече"; }, 20s));
  call->post(zelt::call::command::Mic{true});
  call->set_camera(true);

  // The double decodes the client's Opus and H.264.
  json published;
  ASSERT_TRUE(eventually(
      [&] {
        published = media_report();
        int audio = 0, video = 0;
        for (auto& [cid, r] : published["received"].items()) {
          if (r["codec"] == "opus" && r["peak"].get<int>() > 1000 && r["frames"].get<int>() > 50) ++audio;
          if (r["codec"] == "H264" && r["frames"].get<int>() > 10 && r["width"] == 320) ++video;
        }
        return audio == 1 && video == 1;
      },
      40s))
      << published.dump();
  EXPECT_EQ(published["published"].size(), 2u);

  // A participant joins with a microphone and a camera.
  json added = process->command({{"cmd", "add"}, {"room", "room-m"}, {"identity", "u-1"}, {"name", "Борис"}});
  const std::string sid = added["participant"]["sid"];
  std::string audio_sid, camera_sid;
  for (auto& t : added["participant"]["tracks"]) (t["type"] == "AUDIO" ? audio_sid : camera_sid) = t["sid"];

  // Its audio is received and levelled, its video reaches the stage.
  ASSERT_TRUE(eventually([&] { return hears(sid); }, 40s));
  ASSERT_TRUE(eventually([&] { return frames_of(camera_sid) > 5; }, 40s));
  EXPECT_TRUE(zelt::video::has_frame(camera_sid));

  // Its camera goes off: unsubscribed and forgotten.
  auto switched = process->command({{"cmd", "camera"}, {"room", "room-m"}, {"sid", sid}, {"on", false}});
  json report;
  // Whether the client has unsubscribed the track, as the double saw it.
  const auto unsubscribed = [&](const std::string& track) {
    return eventually(
        [&] {
          report = media_report();
          for (auto& s : report["subscriptions"]) {
            if (s[1] == false && s[0] == json::array({track})) return true;
          }
          return false;
        },
        20s);
  };
  ASSERT_TRUE(unsubscribed(camera_sid)) << switched.dump() << "\n" << report.dump();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(native.mutex);
    return std::find(native.removed.begin(), native.removed.end(), camera_sid) != native.removed.end();
  }));
  EXPECT_FALSE(zelt::video::has_frame(camera_sid));

  // Its camera comes back, on a new section of the subscriber connection (a
  // new track) or on the section it had (the track it had): either way its
  // frames reach the stage again.
  const auto removals_of = [&](const std::string& track) {
    std::lock_guard lock(native.mutex);
    return std::count(native.removed.begin(), native.removed.end(), track);
  };
  for (const bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "the earlier section" : "a new section");
    const int before = frames_of(camera_sid);
    const auto on = process->command(
        {{"cmd", "camera"}, {"room", "room-m"}, {"sid", sid}, {"on", true}, {"reuse", reuse}});
    ASSERT_TRUE(eventually([&] { return frames_of(camera_sid) > before + 5; }, 30s)) << on.dump();
    EXPECT_TRUE(zelt::video::has_frame(camera_sid));
    if (reuse) break;
    const auto removed_before = removals_of(camera_sid);
    process->command({{"cmd", "camera"}, {"room", "room-m"}, {"sid", sid}, {"on", false}});
    ASSERT_TRUE(eventually([&] { return removals_of(camera_sid) > removed_before; }, 20s));
    EXPECT_FALSE(zelt::video::has_frame(camera_sid));
  }

  // Its microphone is published anew: the older track's recording ends and
  // the newer one goes on in the same file while the call runs.
  const auto folder = recording_folder();
  ASSERT_TRUE(folder.has_value());
  const auto recorded = [&] {
    auto read = zelt::recordings::read_track(*folder / "u-1.opus.enc");
    return read ? read.value().size() : size_t{0};
  };
  auto republished = process->command({{"cmd", "republish"}, {"room", "room-m"}, {"sid", sid}});
  ASSERT_EQ(republished["old"], json::array({audio_sid})) << republished.dump();
  ASSERT_TRUE(unsubscribed(audio_sid)) << report.dump();
  ASSERT_TRUE(eventually([&] { return recorded() > 0; }, 20s));
  const size_t before = recorded();
  EXPECT_TRUE(eventually([&] { return recorded() > before + 2 * 16000; }, 20s))
      << "the track stayed at " << before << " samples after the microphone was published anew";

  // Leaving ends the recording; the remote voice is in its Opus track.
  call->leave();
  ASSERT_TRUE(eventually([&] { return ended(); }, 10s));
  std::vector<int16_t> samples;
  ASSERT_TRUE(eventually(
      [&] {
        auto read = zelt::recordings::read_track(*folder / "u-1.opus.enc");
        if (!read) return false;
        samples = std::move(read.value());
        return samples.size() > 16000;
      },
      10s));
  int peak = 0;
  for (auto s : samples) peak = std::max(peak, std::abs(int(s)));
  EXPECT_GT(peak, 2000);
  EXPECT_FALSE(fs::exists(*folder / "u-1.pcm.enc"));
}

// A media server whose offers give every m-line of the BUNDLE group a
// transport of its own: the client answers on the group's first transport
// and the remote participant's audio and video arrive.
TEST_F(CallMedia, OffersWithATransportPerMediaAreAnswered) {
  process->command({{"cmd", "transports"}, {"room", "room-t"}, {"separate", true}});
  json added = process->command({{"cmd", "add"}, {"room", "room-t"}, {"identity", "u-2"}, {"name", "Вера"}});
  const std::string sid = added["participant"]["sid"];
  std::string camera_sid;
  for (auto& t : added["participant"]["tracks"]) {
    if (t["type"] == "VIDEO") camera_sid = t["sid"];
  }
  start("room-t");
  ASSERT_TRUE(eventually([&] { return hears(sid); }, 40s));
  ASSERT_TRUE(eventually([&] { return frames_of(camera_sid) > 5; }, 40s));
  EXPECT_EQ(call->snapshot()["status"], "В встрече");
}

// The signalling connection drops in a running call. The client connects
// again, the media server (which serves each participant's media to every
// session) offers the participant anew, and the remote voice is received
// again and recorded on in the same file, as a second segment.
TEST_F(CallMedia, RemoteAudioComesBackAfterTheSignallingConnectionDrops) {
  process->command({{"cmd", "share"}, {"room", "room-r"}, {"on", true}});
  json added = process->command(
      {{"cmd", "add"}, {"room", "room-r"}, {"identity", "u-3"}, {"name", "Глеб"}, {"video", false}});
  const std::string sid = added["participant"]["sid"];
  start("room-r");
  ASSERT_TRUE(eventually([&] { return hears(sid); }, 40s));
  const auto folder = recording_folder();
  ASSERT_TRUE(folder.has_value());
  // The packet counts of the recording's segments, in order.
  const auto segments = [&] {
    std::vector<size_t> out;
    auto bytes = zelt::recordings::read_blocks(*folder / "u-3.opus.enc");
    if (!bytes) return out;
    for (const auto& segment : zelt::opus_track::segments(bytes.value())) out.push_back(segment.packets.size());
    return out;
  };
  ASSERT_TRUE(eventually([&] { return segments().size() == 1 && segments()[0] > 50; }, 20s));

  const int connections = process->command({{"cmd", "state"}})["connections"];
  process->command({{"cmd", "drop"}, {"conn", -1}});
  ASSERT_TRUE(eventually(
      [&] {
        return process->command({{"cmd", "state"}})["connections"].get<int>() > connections &&
               call->snapshot()["status"] == "В встрече";
      },
      30s))
      << call->snapshot()["status"];
  // A second second of the voice arrives on the new connection.
  std::vector<size_t> counts;
  ASSERT_TRUE(eventually(
      [&] {
        counts = segments();
        return counts.size() == 2 && counts[1] > 50;
      },
      30s))
      << counts.size() << " segments; " << media_report().dump();

  call->leave();
  ASSERT_TRUE(eventually([&] { return ended(); }, 10s));
  auto bytes = zelt::recordings::read_blocks(*folder / "u-3.opus.enc");
  ASSERT_TRUE(bytes.has_value());
  const auto parts = zelt::opus_track::segments(bytes.value());
  ASSERT_EQ(parts.size(), 2u);
  auto samples = zelt::opus_track::decode(bytes.value());
  ASSERT_TRUE(samples.has_value());
  // The tone is heard in the part recorded after the reconnection.
  const size_t from = static_cast<size_t>(parts[1].offset_ms) * 16;
  int peak = 0;
  for (size_t i = from; i < samples.value().size(); ++i) peak = std::max(peak, std::abs(int(samples.value()[i])));
  EXPECT_GT(peak, 2000);
}

TEST_F(CallMedia, EveryParticipantLeavesAnEncryptedTrackAndTheMetadataCompressedAfterTheEnd) {
  // A sound server of the test's own whose default input plays a tone, and
  // the capture helper built beside the client.
  zelt::testing::PulseServer pulse({"module-sine-source source_name=tone frequency=440"});
  system_audio::set_development_helper(fs::path(ZELT_TEST_BINARY_DIR) / "kimur-audio-tap");
  start("room-own");
  ASSERT_TRUE(eventually([&] { return call->snapshot()["status"] == "В встрече"; }, 20s));
  call->post(zelt::call::command::Mic{true});
  json added = process->command(
      {{"cmd", "add"}, {"room", "room-own"}, {"identity", "u-2"}, {"name", "Вера"}, {"video", false}});
  const std::string sid = added["participant"]["sid"];

  std::optional<fs::path> folder;
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(call->state()->mutex);
        const auto& s = call->state()->value;
        auto found = s.participants.find(sid);
        folder = s.folder;
        return folder && found != s.participants.end() && found->second.receiving;
      },
      40s));
  // The own voice and the remote voice both reach their files: the remote
  // one through the Opus tap, the own one as the folder's raw track.
  fs::path own_raw;
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(*folder, ec)) {
          if (entry.path().filename().string().ends_with(".pcm.enc")) own_raw = entry.path();
        }
        return !own_raw.empty();
      },
      30s));
  const auto size_of = [](const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? uintmax_t{0} : size;
  };
  const auto remote_samples = [&] {
    auto read = zelt::recordings::read_track(*folder / "u-2.opus.enc");
    return read ? read.value().size() : size_t{0};
  };
  ASSERT_TRUE(eventually([&] { return size_of(own_raw) > 64'000 && remote_samples() > 24'000; }, 30s)) << own_raw;

  call->leave();
  ASSERT_TRUE(eventually([&] { return ended(); }, 10s));
  // Two seconds after the end the raw tracks are compressed and listed.
  json meta;
  ASSERT_TRUE(eventually(
      [&] {
        meta = zelt::recordings::read_meta(*folder);
        return meta.is_object() && meta["endedAt"].is_number() && meta["tracks"].is_array() &&
               meta["tracks"].size() == 2;
      },
      30s))
      << meta.dump(2);
  std::set<std::string> files;
  for (const auto& track : meta["tracks"]) {
    files.insert(track["file"].get<std::string>());
    EXPECT_GT(track["seconds"].get<double>(), 1.0) << track.dump();
  }
  EXPECT_EQ(files, (std::set<std::string>{zelt::recordings::track_stem(own_raw.filename().string()) + ".aac.enc",
                                         "u-2.opus.enc"}));
  EXPECT_FALSE(fs::exists(own_raw));
  // The recordings list knows the user's own track as the user's.
  const json listed = zelt::recordings::tracks(*folder, meta);
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["me"], true) << listed.dump();
  EXPECT_EQ(listed[0]["file"], zelt::recordings::track_stem(own_raw.filename().string()) + ".aac.enc");
  EXPECT_EQ(listed[1]["me"], false);
  EXPECT_EQ(meta["roomId"], "room-own");
  std::set<std::string> people;
  for (const auto& p : meta["participants"]) people.insert(p["name"].get<std::string>() + (p["me"] == true ? "*" : ""));
  EXPECT_TRUE(people.count("Вера")) << meta["participants"].dump();
  EXPECT_EQ(std::count_if(people.begin(), people.end(), [](const std::string& n) { return n.ends_with("*"); }), 1);
  system_audio::set_development_helper(std::nullopt);
}

}  // namespace
