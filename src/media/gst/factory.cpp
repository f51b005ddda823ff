// The media engine's peer connection factory and its installation.
#include "media/engine.hpp"
#include "media/gst/engine_state.hpp"
#include "media/gst/gst_common.hpp"
#include "media/gst/peer_connection.hpp"
#include "media/gst/tracks.hpp"

namespace zelt::media {
namespace gst {
namespace {

std::string pick_h264_encoder() {
  if (!ensure_initialized()) return {};
  if (has_factory("x264enc")) return "x264enc";
  if (has_factory("openh264enc")) return "openh264enc";
  return {};
}

class WebrtcFactory final : public PeerConnectionFactory {
 public:
  explicit WebrtcFactory(EngineOptions options) : m_engine(std::make_shared<EngineState>(std::move(options))) {}
  ~WebrtcFactory() override { release_audio_device_module(); }

  result<std::shared_ptr<PeerConnection>> create_peer_connection(const RtcConfiguration& configuration,
                                                                 PeerConnectionCallbacks callbacks) override {
    return WebrtcPeerConnection::create(m_engine, configuration, std::move(callbacks));
  }

  std::vector<VideoCodec> video_sender_codecs() const override {
    if (m_engine->h264_encoder.empty()) return {};
    return {VideoCodec{"video/H264", 90000, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"}};
  }

  std::shared_ptr<AudioDeviceModule> audio_device_module() override { return m_engine->devices; }

  std::shared_ptr<AudioDeviceModule> take_audio_device_module() override {
    if (!m_engine->devices->usable()) return nullptr;
    m_engine->devices_in_use.store(true);
    return m_engine->devices;
  }

  void release_audio_device_module() override {
    if (!m_engine->devices_in_use.exchange(false)) return;
    m_engine->devices->stop_recording();
    m_engine->devices->stop_playout();
  }

  std::shared_ptr<AudioTrack> create_device_audio_track(const std::string& label) override {
    return std::make_shared<LocalAudioTrack>(label, m_engine->devices);
  }

  std::shared_ptr<VideoSource> create_video_source(uint32_t width, uint32_t height, bool screencast) override {
    return std::make_shared<LocalVideoSource>(width, height, screencast);
  }

  std::shared_ptr<VideoTrack> create_video_track(const std::string& label,
                                                 std::shared_ptr<VideoSource> source) override {
    auto local = std::dynamic_pointer_cast<LocalVideoSource>(source);
    if (!local) return nullptr;
    return std::make_shared<LocalVideoTrack>(label, std::move(local));
  }

 private:
  std::shared_ptr<EngineState> m_engine;
};

}  // namespace

EngineState::EngineState(EngineOptions engine_options)
    : options(std::move(engine_options)),
      devices(std::make_shared<AudioDevices>(options)),
      h264_encoder(pick_h264_encoder()) {}

}  // namespace gst

void install_engine(EngineOptions options) {
  install_factory_maker([options]() -> result<std::shared_ptr<PeerConnectionFactory>> {
    if (!gst::ensure_initialized()) return fail("WebRTC недоступен: GStreamer не запустился");
    return std::shared_ptr<PeerConnectionFactory>(std::make_shared<gst::WebrtcFactory>(options));
  });
}

}  // namespace zelt::media
