// The media engine against an independent WebRTC implementation: the media
// server double on aiortc answers the publisher's offer and offers its
// participants' tracks to the subscriber, over loopback. Audio and video
// really flow both ways.
#include "media/engine.hpp"
#include "media/webrtc.hpp"
#include "runtime/channels.hpp"
#include "support/busy_cores.hpp"
#include "support/line_child.hpp"
#include "support/pulse_server.hpp"
#include "support/run_sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace {

namespace asio = boost::asio;
using zelt::testing::run_for;
using zelt::testing::run_sync;
using namespace std::chrono_literals;
using json = nlohmann::json;
using namespace zelt::media;


struct RemoteTrack {
  std::vector<std::string> stream_ids;
  std::shared_ptr<MediaTrack> track;
  std::shared_ptr<RtpReceiver> receiver;
};

// Drives the double's media messages the way the call engine does, with the
// minimum of bookkeeping.
class MediaHarness {
 public:
  // By default a test tone stands in for the microphone and a null sink for
  // the speakers; empty engine options use the PulseAudio server's devices.
  explicit MediaHarness(json options = json::object(),
                        EngineOptions engine = {"audiotestsrc is-live=true wave=sine freq=660 volume=0.4",
                                                "fakesink sync=true"})
      : m_child(zelt::testing::system_python(),
                {zelt::testing::double_script("media_server.py"), options.dump()}) {
    install_engine(std::move(engine));
    auto made = make_factory();
    EXPECT_TRUE(made.has_value());
    factory = made.value();
    auto ready = m_child.read_line(20s);
    EXPECT_TRUE(ready && ready->find("ready") != std::string::npos);
  }

  ~MediaHarness() {
    if (publisher) publisher->close();
    if (subscriber) subscriber->close();
    m_child.write_line(R"({"op":"quit"})");
    m_child.finish();
  }

  void media_in(const json& payload) { m_child.write_line(json{{"op", "media-in"}, {"payload", payload}}.dump()); }
  void op(const json& message) { m_child.write_line(message.dump()); }

  PeerConnectionCallbacks callbacks(const char* target) {
    PeerConnectionCallbacks out;
    out.on_ice_candidate = [this, target](const IceCandidate& c) {
      media_in({{"method", "rtc:ice"},
                {"rtcIceCandidates",
                 json::array({{{"candidate", c.candidate}, {"sdpMid", c.mid}, {"sdpMLineIndex", c.mline_index},
                               {"target", target}}})}});
    };
    out.on_track = [this](std::vector<std::string> ids, std::shared_ptr<MediaTrack> track,
                          std::shared_ptr<RtpReceiver> receiver) {
      std::lock_guard lock(m_mutex);
      remote.push_back({std::move(ids), std::move(track), std::move(receiver)});
    };
    out.on_connection_state = [this, target](PeerConnectionState state) {
      std::lock_guard lock(m_mutex);
      states.push_back(std::string(target) + ":" + std::string(state_name(state)));
    };
    return out;
  }

  // Handles the double's messages until the predicate holds; false on time-out.
  bool pump(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      auto line = m_child.read_line(100ms);
      if (!line) continue;
      auto message = json::parse(*line);
      if (message.value("event", "") == "report") {
        report = message;
        continue;
      }
      if (message.value("event", "") == "added") {
        added.push_back(message["participant"]);
        continue;
      }
      if (message.value("event", "") != "media-out") continue;
      handle(message["payload"]);
    }
    return true;
  }

  void handle(const json& payload) {
    const std::string method = payload.value("method", "");
    methods.push_back(method);
    if (method == "rtc:answer" && publisher) {
      auto parsed = parse_description(SdpType::Answer, payload["description"].value("sdp", ""));
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      auto set = run_sync(publisher->set_remote_description(parsed.value()));
      ASSERT_TRUE(set.has_value()) << set.error();
      for (auto& c : pending_publisher) (void)publisher->add_ice_candidate(c);
      pending_publisher.clear();
      ++answers;
    } else if (method == "rtc:offer") {
      if (!subscriber) {
        auto made = factory->create_peer_connection({}, callbacks("SUBSCRIBER"));
        ASSERT_TRUE(made.has_value()) << made.error();
        subscriber = made.value();
      }
      auto parsed = parse_description(SdpType::Offer, payload["description"].value("sdp", ""));
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      auto set = run_sync(subscriber->set_remote_description(parsed.value()));
      ASSERT_TRUE(set.has_value()) << set.error();
      for (auto& c : pending_subscriber) {
        auto added_candidate = subscriber->add_ice_candidate(c);
        EXPECT_TRUE(added_candidate.has_value()) << added_candidate.error();
      }
      pending_subscriber.clear();
      auto answer = run_sync(subscriber->create_answer());
      ASSERT_TRUE(answer.has_value()) << answer.error();
      auto local = run_sync(subscriber->set_local_description(answer.value()));
      ASSERT_TRUE(local.has_value()) << local.error();
      media_in({{"method", "rtc:answer"}, {"description", {{"type", "answer"}, {"sdp", answer.value().sdp}}}});
      last_answer = answer.value().sdp;
      ++offers;
    } else if (method == "rtc:ice") {
      for (auto& item : payload["rtcIceCandidates"]) {
        auto c = parse_candidate(item.value("sdpMid", ""), item.value("sdpMLineIndex", 0), item.value("candidate", ""));
        ASSERT_TRUE(c.has_value()) << c.error();
        const bool to_publisher = item.value("target", "") == "PUBLISHER";
        auto& pc = to_publisher ? publisher : subscriber;
        if (pc && pc->current_remote_description()) {
          (void)pc->add_ice_candidate(c.value());
        } else {
          (to_publisher ? pending_publisher : pending_subscriber).push_back(c.value());
        }
      }
    } else if (method == "rtc:participants:update") {
      json sids = json::array();
      for (auto& p : payload["update"]["participants"]) {
        for (auto& t : p["tracks"]) sids.push_back(t["sid"]);
      }
      media_in({{"method", "rtc:track:subscription:change"},
                {"subscription", {{"trackSids", sids}, {"subscribe", true}}}});
    } else if (method == "rtc:track:published") {
      published.push_back(payload["trackPublishedResponse"]);
    }
  }

  std::vector<RemoteTrack> remote_tracks() {
    std::lock_guard lock(m_mutex);
    return remote;
  }

  std::shared_ptr<PeerConnectionFactory> factory;
  std::shared_ptr<PeerConnection> publisher;
  std::shared_ptr<PeerConnection> subscriber;
  std::vector<IceCandidate> pending_publisher;
  std::vector<IceCandidate> pending_subscriber;
  std::vector<std::string> methods;
  std::vector<json> published;
  std::vector<json> added;
  json report;
  int answers = 0;
  int offers = 0;
  std::string last_answer;  // the last answer sent to the server
  std::vector<std::string> states;
  std::vector<RemoteTrack> remote;

 private:
  zelt::testing::LineChild m_child;
  std::mutex m_mutex;
};

// A moving test picture pushed into a source, as a camera would.
class PicturePump {
 public:
  PicturePump(std::shared_ptr<VideoSource> source, uint32_t width, uint32_t height)
      : m_thread([this, source, width, height] {
          std::vector<uint8_t> y(width * height), u(width * height / 4, 100), v(width * height / 4, 150);
          for (int n = 0; !m_stop.load(); ++n) {
            for (uint32_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>((i % width) + n * 3);
            PixelBuffer picture;
            picture.format = PixelBuffer::Format::I420;
            picture.width = width;
            picture.height = height;
            picture.planes[0] = y.data();
            picture.planes[1] = u.data();
            picture.planes[2] = v.data();
            picture.strides[0] = static_cast<int>(width);
            picture.strides[1] = picture.strides[2] = static_cast<int>(width / 2);
            source->push(picture, 0);
            std::this_thread::sleep_for(33ms);
          }
        }) {}
  ~PicturePump() {
    m_stop = true;
    m_thread.join();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

struct TapCount {
  std::atomic<int> packets{0};
  std::atomic<int> released{0};
  std::atomic<uint32_t> last_timestamp{0};
};

TEST(PeerConnection, AudioAndVideoFlowBothWaysWithAiortc) {
  MediaHarness h;
  auto devices = h.factory->take_audio_device_module();
  ASSERT_TRUE(devices);
  ASSERT_FALSE(devices->recording_devices().empty());
  ASSERT_TRUE(devices->init_recording() && devices->start_recording());
  ASSERT_TRUE(devices->init_playout() && devices->start_playout());

  // Publisher: the microphone and a camera, H.264 first.
  auto made = h.factory->create_peer_connection({}, h.callbacks("PUBLISHER"));
  ASSERT_TRUE(made.has_value()) << made.error();
  h.publisher = made.value();
  auto mic = h.factory->create_device_audio_track("mic-cid");
  auto mic_transceiver = h.publisher->add_transceiver(mic, Direction::SendOnly, {"mic-cid"});
  ASSERT_TRUE(mic_transceiver.has_value()) << mic_transceiver.error();
  auto camera_source = h.factory->create_video_source(1280, 720, false);
  auto camera = h.factory->create_video_track("cam-cid", camera_source);
  auto camera_transceiver = h.publisher->add_transceiver(camera, Direction::SendOnly, {"cam-cid"});
  ASSERT_TRUE(camera_transceiver.has_value()) << camera_transceiver.error();
  ASSERT_TRUE(camera_transceiver.value()->set_codec_preferences(h.factory->video_sender_codecs()).has_value());
  PicturePump pump(camera_source, 320, 240);

  auto offer = run_sync(h.publisher->create_offer());
  ASSERT_TRUE(offer.has_value()) << offer.error();
  EXPECT_NE(offer.value().sdp.find(" msid:mic-cid "), std::string::npos);
  EXPECT_NE(offer.value().sdp.find(" msid:cam-cid "), std::string::npos);
  EXPECT_NE(offer.value().sdp.find("H264/90000"), std::string::npos);
  ASSERT_TRUE(run_sync(h.publisher->set_local_description(offer.value())).has_value());
  h.media_in({{"method", "rtc:offer"}, {"description", {{"type", "offer"}, {"sdp", offer.value().sdp}}}});
  ASSERT_TRUE(h.pump([&] { return h.answers == 1; }));

  // A participant of the room with a microphone and a camera; the client
  // subscribes and answers the double's offer.
  h.op({{"op", "add"}, {"identity", "u-1"}, {"name", "Анна"}});
  ASSERT_TRUE(h.pump([&] { return h.remote_tracks().size() == 2; }, 30s));
  ASSERT_EQ(h.added.size(), 1u);
  const std::string participant = h.added[0]["sid"];

  std::shared_ptr<AudioTrack> remote_audio;
  std::shared_ptr<VideoTrack> remote_video;
  std::shared_ptr<RtpReceiver> audio_receiver;
  for (auto& t : h.remote_tracks()) {
    ASSERT_EQ(t.stream_ids.size(), 1u);
    EXPECT_EQ(t.stream_ids[0].substr(0, participant.size() + 1), participant + "|");
    if (t.track->kind() == MediaKind::Audio) {
      remote_audio = std::dynamic_pointer_cast<AudioTrack>(t.track);
      audio_receiver = t.receiver;
    } else {
      remote_video = std::dynamic_pointer_cast<VideoTrack>(t.track);
    }
  }
  ASSERT_TRUE(remote_audio && remote_video);

  TapCount tap;
  ASSERT_TRUE(audio_receiver->attach_opus_tap(
      [](void* user, const uint8_t*, size_t length, uint32_t ts) {
        auto* count = static_cast<TapCount*>(user);
        if (length > 0) ++count->packets;
        count->last_timestamp = ts;
      },
      [](void* user) { ++static_cast<TapCount*>(user)->released; }, &tap));
  EXPECT_TRUE(remote_audio->set_volume(0.5));

  // Received audio as 16 kHz mono 10 ms frames, with the tone in it.
  auto audio_stream = remote_audio->open_stream(16000, 1);
  ASSERT_TRUE(audio_stream);
  auto peak = run_for(
      [&]() -> asio::awaitable<int> {
        int best = 0;
        for (int i = 0; i < 150; ++i) {
          auto frame = co_await audio_stream->next();
          if (!frame) break;
          EXPECT_EQ(frame->samples.size(), 160u);
          for (auto s : frame->samples) best = std::max(best, std::abs(int(s)));
        }
        co_return best;
      }(),
      20s);
  ASSERT_TRUE(peak.has_value());
  EXPECT_GT(*peak, 1000);

  // Received video frames, converted to NV12.
  auto video_stream = remote_video->open_stream();
  auto frame = run_for(video_stream->next(), 20s);
  ASSERT_TRUE(frame && *frame);
  const auto& buffer = (*frame)->buffer;
  EXPECT_EQ(buffer->width(), 320u);
  EXPECT_EQ(buffer->height(), 240u);
  std::vector<uint8_t> y(320 * 240), uv(320 * 120);
  buffer->to_nv12(y.data(), 320, uv.data(), 320);
  EXPECT_NE(std::count(uv.begin(), uv.end(), 0), static_cast<long>(uv.size()));
  EXPECT_GT(tap.packets.load(), 0);

  // What the double received from the client: decodable Opus and H.264.
  ASSERT_TRUE(h.pump(
      [&] {
        h.report = json();
        h.op({{"op", "report"}});
        h.pump([&] { return !h.report.is_null(); }, 5s);
        auto& received = h.report["received"];
        return received.contains("mic-cid") && received["mic-cid"]["frames"].get<int>() > 50 &&
               received.contains("cam-cid") && received["cam-cid"]["frames"].get<int>() > 10;
      },
      30s));
  auto received = h.report["received"];
  EXPECT_EQ(received["mic-cid"]["codec"], "opus");
  EXPECT_GT(received["mic-cid"]["peak"].get<int>(), 1000);
  EXPECT_EQ(received["cam-cid"]["codec"], "H264");
  EXPECT_EQ(received["cam-cid"]["width"], 320);

  auto stats = run_sync(h.subscriber->get_stats());
  ASSERT_TRUE(stats.has_value());
  EXPECT_TRUE(std::any_of(stats->begin(), stats->end(), [](const StatsEntry& e) {
    return e.kind == "CandidatePair" && e.text.rfind("CandidatePair {", 0) == 0;
  }));

  // Closing the subscriber ends the streams and releases the tap.
  h.subscriber->close();
  auto after = run_for(video_stream->next(), 5s);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(tap.released.load(), 1);
}

}  // namespace

namespace {

// The double's record of what arrived under a cid, once the condition holds.
json received_until(MediaHarness& h, const std::string& cid, const std::function<bool(const json&)>& condition) {
  json last;
  h.pump(
      [&] {
        h.report = json();
        h.op({{"op", "report"}});
        h.pump([&] { return !h.report.is_null(); }, 5s);
        last = h.report["received"].value(cid, json());
        if (!last.is_null() && condition(last)) return true;
        std::this_thread::sleep_for(100ms);
        return false;
      },
      30s);
  return last;
}

TEST(PeerConnection, MicrophoneSoundsOnlyWhileRecordingRunsAndARemovedSenderStops) {
  MediaHarness h;
  auto devices = h.factory->take_audio_device_module();
  ASSERT_TRUE(devices);
  auto made = h.factory->create_peer_connection({}, h.callbacks("PUBLISHER"));
  ASSERT_TRUE(made.has_value());
  h.publisher = made.value();
  auto mic = h.factory->create_device_audio_track("mic");
  ASSERT_TRUE(h.publisher->add_transceiver(mic, Direction::SendOnly, {"mic"}).has_value());
  auto source = h.factory->create_video_source(640, 360, true);
  auto screen = h.factory->create_video_track("screen", source);
  auto screen_transceiver = h.publisher->add_transceiver(screen, Direction::SendOnly, {"screen"});
  ASSERT_TRUE(screen_transceiver.has_value());
  PicturePump pump(source, 320, 180);

  auto negotiate = [&] {
    auto offer = run_sync(h.publisher->create_offer());
    EXPECT_TRUE(offer.has_value());
    EXPECT_TRUE(run_sync(h.publisher->set_local_description(offer.value())).has_value());
    h.media_in({{"method", "rtc:offer"}, {"description", {{"type", "offer"}, {"sdp", offer.value().sdp}}}});
    const int answers = h.answers;
    EXPECT_TRUE(h.pump([&] { return h.answers == answers + 1; }));
    return offer.value().sdp;
  };
  negotiate();

  // Recording has not started: the microphone sends silence.
  auto silent = received_until(h, "mic", [](const json& r) { return r["frames"].get<int>() > 100; });
  ASSERT_FALSE(silent.is_null());
  EXPECT_LT(silent["peak"].get<int>(), 300);
  ASSERT_TRUE(devices->init_recording() && devices->start_recording());
  auto loud = received_until(h, "mic", [](const json& r) { return r["recent"].get<int>() > 3000; });
  EXPECT_GT(loud["recent"].get<int>(), 3000);
  mic->set_enabled(false);
  auto muted = received_until(h, "mic", [](const json& r) { return r["recent"].get<int>() < 300; });
  EXPECT_LT(muted["recent"].get<int>(), 300);

  // The screen's sender goes: the next offer marks its media inactive and
  // its frames stop.
  auto before = received_until(h, "screen", [](const json& r) { return r["frames"].get<int>() > 5; });
  ASSERT_GT(before["frames"].get<int>(), 5);
  ASSERT_TRUE(h.publisher->remove_track(screen_transceiver.value()->sender()).has_value());
  const std::string sdp = negotiate();
  EXPECT_NE(sdp.find("a=inactive"), std::string::npos);
  std::this_thread::sleep_for(500ms);
  const int stopped_at = received_until(h, "screen", [](const json&) { return true; })["frames"].get<int>();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(received_until(h, "screen", [](const json&) { return true; })["frames"].get<int>(), stopped_at + 1);
}

}  // namespace

namespace {

// Whether the stream gives `wanted` new frames within the limit. The frames it
// already holds are dropped first, so only frames that arrive now count. A
// loaded machine slows the double's sending down, never the check's outcome.
bool frames_keep_coming(AudioStream& stream, int wanted, std::chrono::seconds limit = 15s) {
  for (int held = 0; held < 1000 && run_for(stream.next(), 1ms).value_or(std::nullopt); ++held) {
  }
  int frames = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (frames < wanted && std::chrono::steady_clock::now() < end) {
    if (run_for(stream.next(), 200ms).value_or(std::nullopt)) ++frames;
  }
  return frames >= wanted;
}

// Whether the tap counts `wanted` more packets within the limit.
bool packets_keep_coming(const TapCount& tap, int wanted, std::chrono::seconds limit = 15s) {
  const int from = tap.packets.load();
  const auto end = std::chrono::steady_clock::now() + limit;
  while (tap.packets.load() < from + wanted) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(PeerConnection, LaterParticipantsAddTracksByRenegotiation) {
  MediaHarness h;
  // The first participant only speaks: the first offer holds its audio alone.
  h.op({{"op", "add"}, {"identity", "u-1"}, {"name", "Анна"}, {"video", false}});
  ASSERT_TRUE(h.pump([&] { return h.remote_tracks().size() == 1; }, 30s));
  // The first participant's voice keeps coming, through the tap and decoded,
  // while later participants are added.
  TapCount tap;
  std::shared_ptr<AudioTrack> first_audio;
  for (auto& t : h.remote_tracks()) {
    if (auto audio = std::dynamic_pointer_cast<AudioTrack>(t.track)) {
      first_audio = audio;
      ASSERT_TRUE(t.receiver->attach_opus_tap(
          [](void* user, const uint8_t*, size_t length, uint32_t) {
            if (length > 0) ++static_cast<TapCount*>(user)->packets;
          },
          [](void* user) { ++static_cast<TapCount*>(user)->released; }, &tap));
    }
  }
  ASSERT_TRUE(first_audio);
  std::shared_ptr<AudioStream> voice(first_audio->open_stream(16000, 1));
  EXPECT_TRUE(frames_keep_coming(*voice, 20));
  h.op({{"op", "add"}, {"identity", "u-2"}, {"name", "Борис"}});
  h.op({{"op", "add"}, {"identity", "u-3"}, {"name", "Вера"}});
  ASSERT_TRUE(h.pump([&] { return h.remote_tracks().size() == 5; }, 30s)) << h.remote_tracks().size();
  EXPECT_TRUE(frames_keep_coming(*voice, 60));
  EXPECT_TRUE(packets_keep_coming(tap, 40));
  std::set<std::string> streams;
  for (auto& t : h.remote_tracks()) streams.insert(t.stream_ids.at(0));
  EXPECT_EQ(streams.size(), 5u);
}

}  // namespace

namespace {

std::vector<std::string> ids_of(const std::vector<AudioDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& device : devices) out.push_back(device.id);
  std::sort(out.begin(), out.end());
  return out;
}

// Waits until the value that the getter gives equals the expected one.
template <class T>
bool becomes(const std::function<T()>& get, const T& expected) {
  for (int i = 0; i < 100; ++i) {
    if (get() == expected) return true;
    std::this_thread::sleep_for(100ms);
  }
  return get() == expected;
}

TEST(PeerConnection, PulseAudioDevicesAreListedChosenAndSwitchedDuringTheCall) {
  // Two speakers and two microphones on a server of the test's own: one
  // microphone plays a tone, the other is silent.
  zelt::testing::PulseServer pulse({
      "module-null-sink sink_name=speakers_a sink_properties=device.description=Speakers-A",
      "module-null-sink sink_name=speakers_b sink_properties=device.description=Speakers-B",
      "module-sine-source source_name=tone frequency=440",
      "module-null-source source_name=quiet",
  });
  MediaHarness h(json::object(), EngineOptions{});
  auto devices = h.factory->take_audio_device_module();
  ASSERT_TRUE(devices);

  // The lists hold the devices, not the monitors of the speakers.
  EXPECT_EQ(ids_of(devices->playout_devices()), (std::vector<std::string>{"speakers_a", "speakers_b"}));
  EXPECT_EQ(ids_of(devices->recording_devices()), (std::vector<std::string>{"quiet", "tone"}));
  for (const auto& device : devices->playout_devices()) {
    EXPECT_EQ(device.name, device.id == "speakers_a" ? "Speakers-A" : "Speakers-B");
  }
  EXPECT_FALSE(devices->select_playout_device("nowhere"));
  EXPECT_FALSE(devices->select_recording_device(size_t{9}));

  ASSERT_TRUE(devices->select_recording_device("tone"));
  ASSERT_TRUE(devices->select_playout_device("speakers_a"));
  ASSERT_TRUE(devices->init_recording() && devices->start_recording());
  ASSERT_TRUE(devices->init_playout() && devices->start_playout());

  auto made = h.factory->create_peer_connection({}, h.callbacks("PUBLISHER"));
  ASSERT_TRUE(made.has_value()) << made.error();
  h.publisher = made.value();
  auto mic = h.factory->create_device_audio_track("mic");
  ASSERT_TRUE(h.publisher->add_transceiver(mic, Direction::SendOnly, {"mic"}).has_value());
  auto offer = run_sync(h.publisher->create_offer());
  ASSERT_TRUE(offer.has_value()) << offer.error();
  ASSERT_TRUE(run_sync(h.publisher->set_local_description(offer.value())).has_value());
  h.media_in({{"method", "rtc:offer"}, {"description", {{"type", "offer"}, {"sdp", offer.value().sdp}}}});
  ASSERT_TRUE(h.pump([&] { return h.answers == 1; }));

  // The chosen microphone is recorded and its tone reaches the other side.
  auto loud = received_until(h, "mic", [](const json& r) { return r["recent"].get<int>() > 3000; });
  EXPECT_GT(loud["recent"].get<int>(), 3000) << loud.dump();
  const std::function<std::vector<std::string>()> sources = [&] { return pulse.recording_sources(); };
  const std::function<std::vector<std::string>()> sinks = [&] { return pulse.playing_sinks(); };
  const auto listing = [&](const char* kind) { return pulse.pactl({"list", "short", kind}).value_or(""); };
  EXPECT_TRUE(becomes(sources, std::vector<std::string>{"tone"})) << listing("source-outputs");

  // A participant's voice plays on the chosen speakers.
  h.op({{"op", "add"}, {"identity", "u-1"}, {"name", "Анна"}});
  ASSERT_TRUE(h.pump([&] { return h.remote_tracks().size() == 2; }, 30s));
  EXPECT_TRUE(becomes(sinks, std::vector<std::string>{"speakers_a"})) << listing("sink-inputs");

  // Other devices chosen during the call, the way the call does it: the
  // voice moves to the other speakers, the silent microphone replaces the tone.
  ASSERT_TRUE(devices->stop_playout());
  ASSERT_TRUE(devices->select_playout_device("speakers_b"));
  ASSERT_TRUE(devices->init_playout() && devices->start_playout());
  EXPECT_TRUE(becomes(sinks, std::vector<std::string>{"speakers_b"})) << listing("sink-inputs");
  EXPECT_GE(zelt::testing::sounding_seconds(pulse.record("speakers_b.monitor", 5s)), 4);
  ASSERT_TRUE(devices->stop_recording());
  ASSERT_TRUE(devices->select_recording_device("quiet"));
  ASSERT_TRUE(devices->init_recording() && devices->start_recording());
  EXPECT_TRUE(becomes(sources, std::vector<std::string>{"quiet"})) << listing("source-outputs");
  auto quiet = received_until(h, "mic", [](const json& r) { return r["recent"].get<int>() < 300; });
  EXPECT_LT(quiet["recent"].get<int>(), 300) << quiet.dump();
}

TEST(PeerConnection, AVoiceIsHeardAtTheSpeakersAlsoOnTwoBusyCores) {
  // A participant's voice (a tone) plays on a null sink, whose monitor is
  // recorded, first with the client's two cores idle, then with stress-ng
  // running twice as many workers as there are cores on them. The client is
  // kept on the two cores; the participant's side and the sound server,
  // which stand for another machine and a sound server of real-time
  // priority, are not.
  zelt::testing::PulseServer pulse({"module-null-sink sink_name=speakers"});
  MediaHarness h(json::object(), EngineOptions{});
  zelt::testing::PinnedCores cores;
  auto devices = h.factory->take_audio_device_module();
  ASSERT_TRUE(devices);
  ASSERT_TRUE(devices->init_playout() && devices->start_playout());
  h.op({{"op", "add"}, {"identity", "u-1"}, {"name", "Анна"}});
  ASSERT_TRUE(h.pump([&] { return h.remote_tracks().size() == 2; }, 30s));

  // Playout begins a moment after the track; the measure begins with it.
  for (int second = 0; second < 30; ++second) {
    if (zelt::testing::sounding_seconds(pulse.record("speakers.monitor", 1s)) == 1) break;
  }
  constexpr auto kLength = 20s;
  const auto idle = pulse.record("speakers.monitor", kLength);
  ASSERT_EQ(idle.size(), 48000u * kLength.count());
  const int heard_idle = zelt::testing::sounding_seconds(idle);
  int heard_busy = 0;
  {
    zelt::testing::CpuLoad load(cores.cores());
    const auto busy = pulse.record("speakers.monitor", kLength);
    ASSERT_EQ(busy.size(), 48000u * kLength.count());
    heard_busy = zelt::testing::sounding_seconds(busy);
  }
  // With the cores idle the tone sounds all along (a second may fall short
  // of it by a brief break); on busy cores the voice may break up, but it
  // never falls silent for long: nearly as many seconds sound.
  EXPECT_GE(heard_idle, kLength.count() - 1);
  EXPECT_GE(heard_busy, heard_idle - 2) << heard_idle << " s sounded with the cores idle";
}

}  // namespace

namespace {

TEST(PeerConnection, AVideoSectionMadeInactiveLeavesTheOtherTracksOfTheBundleFlowing) {
  MediaHarness h;
  h.op({{"op", "add"}, {"identity", "u-1"}, {"name", "Анна"}});
  ASSERT_TRUE(h.pump([&] { return h.remote_tracks().size() == 2; }, 30s));
  std::shared_ptr<AudioTrack> audio;
  for (auto& t : h.remote_tracks()) {
    if (auto a = std::dynamic_pointer_cast<AudioTrack>(t.track)) audio = a;
  }
  ASSERT_TRUE(audio);
  std::shared_ptr<AudioStream> voice(audio->open_stream(16000, 1));
  EXPECT_TRUE(frames_keep_coming(*voice, 20));

  // The camera is unsubscribed: the server's next offer makes its section
  // inactive, and the answer says so too.
  std::string video_sid;
  for (auto& t : h.added.at(0)["tracks"]) {
    if (t["type"] == "VIDEO") video_sid = t["sid"];
  }
  const int offers = h.offers;
  h.media_in({{"method", "rtc:track:subscription:change"},
              {"subscription", {{"trackSids", json::array({video_sid})}, {"subscribe", false}}}});
  ASSERT_TRUE(h.pump([&] { return h.offers == offers + 1; }, 20s));
  EXPECT_NE(h.last_answer.find("a=inactive"), std::string::npos) << h.last_answer;
  EXPECT_TRUE(frames_keep_coming(*voice, 60));
}

}  // namespace
