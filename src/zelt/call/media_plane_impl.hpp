// The media plane's inside, shared by its source files (connections and
// negotiation, local media, remote media, capture starts).
#pragma once

#include "media/webrtc.hpp"
#include "zelt/call/media_plane.hpp"
#include "zelt/call/negotiation.hpp"
#include "zelt/call/subscriptions.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <variant>
#include <vector>

namespace zelt::call {

// Events from the library's callbacks and the capture tasks. A capture event
// carries the number of the start it belongs to, so that a start that was
// overtaken by a newer one is not taken for the newer one.
namespace local {
struct SubscriberCandidate {
  media::IceCandidate candidate;
};
struct PublisherCandidate {
  media::IceCandidate candidate;
};
struct CameraFailed {
  uint64_t start = 0;
};
// The chosen camera could not be opened; the one in use stays.
struct CameraSwitchFailed {
  uint64_t select = 0;
};
struct ScreenStarted {
  std::shared_ptr<media::VideoSource> source;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t start = 0;
};
struct ScreenFailed {
  uint64_t start = 0;
};
struct ScreenEnded {
  uint64_t start = 0;
};
struct Failed {
  std::string side;  // "издатель" or "подписчик"
};
struct Track {
  std::string stream_id;
  std::shared_ptr<media::MediaTrack> track;
  std::shared_ptr<media::RtpReceiver> receiver;
};
}  // namespace local

using Local = std::variant<local::SubscriberCandidate, local::PublisherCandidate, local::CameraFailed,
                           local::CameraSwitchFailed, local::ScreenStarted, local::ScreenFailed, local::ScreenEnded, local::Failed, local::Track>;

// The channel of local events. Its senders run on the library's threads, so
// candidates, which can come in floods, are dropped and counted beyond a
// bound; every other event (a track, a failure, a capture's answer) is kept,
// as losing one would lose media or hide a dead connection.
class LocalQueue {
 public:
  static constexpr size_t kCapacity = 1024;  // queued events beyond which candidates are dropped
  void push(Local event);
  runtime::Channel<Local>& channel() { return m_channel; }
  uint64_t dropped() const { return m_dropped.load(); }

 private:
  runtime::Channel<Local> m_channel;
  std::atomic<uint64_t> m_dropped{0};
};

struct LocalBox final : LocalEvent {
  explicit LocalBox(Local event) : value(std::move(event)) {}
  Local value;
};

// The subscriber connection, for the statistics its state callbacks log.
struct StatsSlot {
  std::mutex mutex;
  std::shared_ptr<media::PeerConnection> connection;
};

struct Microphone {
  std::string cid;
  std::optional<std::string> sid;
  std::shared_ptr<media::AudioTrack> track;
};

struct Camera {
  std::string cid;
  std::optional<std::string> sid;
  std::shared_ptr<media::VideoTrack> track;
  std::shared_ptr<media::VideoSource> source;
};

struct ScreenTrack {
  std::shared_ptr<media::RtpSender> sender;
  std::string cid;
  std::optional<std::string> sid;
  std::shared_ptr<media::VideoTrack> track;
};

// Prints one line on standard error.
void print_line(const std::string& line);

// The statistics of a connection: candidate pairs and remote candidates.
boost::asio::awaitable<void> log_ice_stats(std::shared_ptr<media::PeerConnection> connection,
                                           std::chrono::milliseconds delay);

// The capture start tasks.
boost::asio::awaitable<void> camera_start_task(std::shared_ptr<media::VideoSource> source,
                                               std::shared_ptr<LocalQueue> local, uint64_t start);
boost::asio::awaitable<void> camera_select_task(std::string id, std::shared_ptr<LocalQueue> local, uint64_t select);
boost::asio::awaitable<void> screen_start_task(std::string wish, std::shared_ptr<media::VideoSource> source,
                                               std::shared_ptr<LocalQueue> local,
                                               std::shared_ptr<media::PeerConnectionFactory> factory, uint64_t start);

// The reception of one remote audio track: level, and the PCM track when the
// Opus tap does not record it; until the stream ends or the stop signal
// changes from the version seen when the task was made.
boost::asio::awaitable<void> receive_audio(std::string sid, std::optional<std::filesystem::path> pcm_path,
                                           std::shared_ptr<media::AudioStream> stream, StateRef state,
                                           std::shared_ptr<runtime::Watch<bool>> stop, uint64_t seen_stop);

class MediaPlane final : public MediaEngine {
 public:
  explicit MediaPlane(AttemptContext context);
  ~MediaPlane() override;

  boost::asio::awaitable<result<void>> setup() override;
  boost::asio::awaitable<std::unique_ptr<LocalEvent>> next_local() override;
  boost::asio::awaitable<result<void>> handle_local(std::unique_ptr<LocalEvent> event) override;
  boost::asio::awaitable<result<void>> on_media(const std::string& method, const nlohmann::json& payload) override;
  boost::asio::awaitable<result<void>> subscribe_audio() override;
  boost::asio::awaitable<result<void>> subscribe_video() override;
  boost::asio::awaitable<result<void>> joined(const nlohmann::json& payload) override;
  boost::asio::awaitable<result<void>> command(Command command) override;
  void apply_volumes() override;
  void note_mute_all() override;
  boost::asio::awaitable<void> leave() override;

 private:
  MediaSend sender();
  boost::asio::awaitable<result<void>> send(nlohmann::json message);

  // Connections and negotiation.
  boost::asio::awaitable<result<void>> on_config(const nlohmann::json& payload);
  boost::asio::awaitable<result<void>> on_server_offer(const nlohmann::json& payload);
  boost::asio::awaitable<result<void>> on_server_answer(const nlohmann::json& payload);
  boost::asio::awaitable<result<void>> on_server_ice(const nlohmann::json& payload);
  boost::asio::awaitable<result<void>> on_own_candidate(const media::IceCandidate& candidate, bool subscriber);
  boost::asio::awaitable<result<void>> publish(std::shared_ptr<media::MediaTrack> track, std::string cid);
  boost::asio::awaitable<result<void>> negotiate_publisher();
  media::PeerConnectionCallbacks subscriber_callbacks();
  media::PeerConnectionCallbacks publisher_callbacks();

  // Local media.
  boost::asio::awaitable<result<void>> on_mic(bool on);
  boost::asio::awaitable<result<void>> on_camera(bool on);
  boost::asio::awaitable<result<void>> on_share(std::optional<std::string> wish);
  void on_devices(const std::shared_ptr<runtime::Oneshot<nlohmann::json>>& reply);
  void on_select(const std::string& kind, const std::string& id);
  boost::asio::awaitable<result<void>> on_published(const nlohmann::json& payload);
  boost::asio::awaitable<result<void>> on_server_mute(const nlohmann::json& payload);
  boost::asio::awaitable<result<void>> on_camera_failed(const local::CameraFailed& event);
  void on_camera_switch_failed(const local::CameraSwitchFailed& event);
  boost::asio::awaitable<result<void>> on_screen_started(local::ScreenStarted event);
  boost::asio::awaitable<result<void>> on_screen_failed(const local::ScreenFailed& event);
  boost::asio::awaitable<result<void>> on_screen_ended(const local::ScreenEnded& event);
  // Ends the current share: its capture, the browser bridge and its track.
  boost::asio::awaitable<result<void>> end_share();
  boost::asio::awaitable<result<void>> unpublish_screen(ScreenTrack screen);
  boost::asio::awaitable<result<void>> send_muted(const std::string& sid, bool muted);
  void start_own_voice();

  // Remote media.
  void on_remote_track(local::Track event);
  void setup_remote_audio(const std::string& participant, const std::string& track_sid,
                          std::shared_ptr<media::AudioTrack> track, std::shared_ptr<media::RtpReceiver> receiver);

  AttemptContext m_context;
  std::shared_ptr<LocalQueue> m_local = std::make_shared<LocalQueue>();
  std::shared_ptr<media::PeerConnectionFactory> m_factory;
  std::shared_ptr<media::AudioDeviceModule> m_devices;  // set while the module is in use

  std::optional<nlohmann::json> m_rtc_configuration;
  std::shared_ptr<media::PeerConnection> m_publisher;
  std::vector<std::string> m_publisher_mids;
  std::vector<media::IceCandidate> m_pending_publisher;
  bool m_negotiating = false;
  bool m_renegotiate = false;
  std::shared_ptr<media::PeerConnection> m_subscriber;
  std::vector<std::string> m_subscriber_mids;
  std::vector<media::IceCandidate> m_pending_subscriber;
  std::shared_ptr<StatsSlot> m_stats = std::make_shared<StatsSlot>();

  std::vector<RemoteAudio> m_remote_audio;
  Subscriptions m_subscriptions;

  std::optional<Microphone> m_mic;
  std::optional<Camera> m_camera;
  std::optional<ScreenTrack> m_screen;
  uint64_t m_camera_start = 0;   // the number of the latest camera start
  uint64_t m_camera_select = 0;  // the number of the latest camera choice
  uint64_t m_screen_start = 0;  // the number of the latest screen start
  std::shared_ptr<runtime::Watch<bool>> m_mic_on = std::make_shared<runtime::Watch<bool>>(false);
  std::shared_ptr<runtime::Watch<bool>> m_attempt_over = std::make_shared<runtime::Watch<bool>>(false);
  std::shared_ptr<runtime::Watch<std::optional<std::string>>> m_mic_name =
      std::make_shared<runtime::Watch<std::optional<std::string>>>();
  std::optional<std::chrono::steady_clock::time_point> m_mute_all;
};

}  // namespace zelt::call
